#include "plot.hpp"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "interrupt.hpp"
#include "output.hpp"
#include "plot_marks.hpp"
#include "tesk/fitting.hpp"
#include "tesk/text.hpp"

namespace tesk::cli {
namespace {

bool has_extension(const std::string &path, std::string_view extension) {
  if (path.size() <= extension.size()) return false;
  for (std::size_t k = 0; k < extension.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(
            path[path.size() - extension.size() + k])) != extension[k])
      return false;
  return true;
}

// Colours of cmap0: 0 background, 1 ink, 2 grey, then one per direction
// (a palette that colour-blind readers can tell apart).
constexpr int ink = 1, grey = 2, first_series = 3;
constexpr int series_colours[][3] = {
    {0, 114, 178}, {213, 94, 0},   {0, 158, 115},   {204, 121, 167},
    {230, 159, 0}, {86, 180, 233}, {120, 120, 120}, {0, 0, 0}};
constexpr int series_count = sizeof series_colours / sizeof series_colours[0];

int series_colour(std::size_t k) {
  return first_series + int(k % series_count);
}

// Tick labels as %g gives them with up to ten digits: 181000 rather than
// 1.81 x 10^5, and no rounding of 332500 to 332000.
void label_number(PLINT, PLFLT value, char *label, PLINT length, PLPointer) {
  if (std::abs(value) < 1e-12) value = 0;
  std::snprintf(label, std::size_t(length), "%.10g", value);
}

// PLplot ends the process on a fatal error (plexit): say so, remove the
// temporaries and end with a data error, as no exception can cross C.
int on_plplot_exit(PLCHAR_VECTOR message) {
  std::string text = "plot: PLplot failed";
  if (message && *message) text += std::string(": ") + message;
  abandon(text.c_str(), exit_data_error);
}

// PLplot's non-fatal errors (plabort) make the plot incomplete: keep the
// first, and refuse the plot when it is finished.
std::string plplot_failure;
void on_plplot_abort(PLCHAR_VECTOR message) {
  if (plplot_failure.empty())
    plplot_failure = message && *message ? message : "PLplot failed";
}

// The cairo device for a plot file's extension.
const char *device_of(const std::string &path) {
  return has_extension(path, ".svg") ? "svgcairo" : "pngcairo";
}

// PLplot asks on standard input for another device when the one set is
// not there: refuse the plot instead.
void check_device(const char *device, const std::string &path) {
  PLCHAR_VECTOR menu[128], names[128];
  PLCHAR_VECTOR *menu_list = menu, *name_list = names;
  int count = 128;
  plsexit(on_plplot_exit);
  plgDevs(&menu_list, &name_list, &count);
  for (int k = 0; k < count; ++k)
    if (std::string_view(names[k]) == device) return;
  throw FileError("cannot draw " + path + ": PLplot has no \"" + device +
                  "\" device; its cairo driver is not installed (Debian's "
                  "plplot-driver-cairo)");
}

// One plot file: a PLplot stream on the cairo driver, written through the
// output file's C stream; finish() checks what PLplot and the stream said.
class PlotFile {
 public:
  PlotFile(OutputFile &file, int width, int height, int columns = 1)
      : file_(file) {
    check_plot_path(file.target());
    plsexit(on_plplot_exit);
    plsabort(on_plplot_abort);
    plplot_failure.clear();
    plsdev(device_of(file.target()));
    plsfile(file.open_stream());
    char geometry[32];
    std::snprintf(geometry, sizeof geometry, "%dx%d", width, height);
    plsetopt("geometry", geometry);
    plscmap0n(first_series + series_count);
    plscol0(0, 255, 255, 255);
    plscol0(ink, 0, 0, 0);
    plscol0(grey, 150, 150, 150);
    for (int k = 0; k < series_count; ++k)
      plscol0(first_series + k, series_colours[k][0], series_colours[k][1],
              series_colours[k][2]);
    plssub(columns, 1);
    plinit();
    // Numbers such as 181000 as they are, not as 1.81 x 10^5.
    plslabelfunc(label_number, nullptr);
    plfontld(1);
    set_viridis();
  }
  ~PlotFile() {
    if (finished_) return;
    plend();
    file_.close_stream();
  }
  // Ends the stream (which writes the image and closes the C stream) and
  // throws FileError when PLplot reported a problem.
  void finish() {
    finished_ = true;
    plend();
    file_.close_stream();
    if (!plplot_failure.empty())
      throw FileError("cannot draw " + file_.target() + ": " + plplot_failure);
  }

 private:
  OutputFile &file_;
  bool finished_ = false;

  // cmap1: viridis, from dark blue to yellow, readable in grey scale too.
  static void set_viridis() {
    const PLFLT position[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    const PLFLT red[] = {0.267, 0.229, 0.128, 0.369, 0.993};
    const PLFLT green[] = {0.005, 0.322, 0.567, 0.789, 0.906};
    const PLFLT blue[] = {0.329, 0.546, 0.551, 0.383, 0.144};
    plscmap1n(256);
    plscmap1l(1, 5, position, red, green, blue, nullptr);
  }
};

struct Range {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (!std::isfinite(v)) return;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  bool empty() const { return !(low <= high); }
};

// Axes box and labels in the current viewport and window.
void frame(const std::string &xlabel, const std::string &ylabel,
           const std::string &title) {
  plcol0(ink);
  plschr(0, 1.0);
  plbox("bcnsto", 0, 0, "bcnstvo", 0, 0);
  plmtex("b", 3.0, 0.5, 0.5, xlabel.c_str());
  plmtex("l", 5.0, 0.5, 0.5, ylabel.c_str());
  plschr(0, 1.15);
  plmtex("t", 1.5, 0.5, 0.5, title.c_str());
  plschr(0, 1.0);
}

// A legend entry: its text, in its colour, after a point symbol (none for a
// line that continues the entry above).
struct LegendEntry {
  std::string text;
  int colour = ink;
  bool symbol = true;
};

constexpr double legend_size = 0.85;  // character scale of legend text

// The share of the subpage's width a legend beside the axes takes. PLplot
// does not measure text here, so a glyph is taken as 0.7 of the character
// height wide (which PLplot measures as the height of a capital), as wide
// as the sans-serif font of the cairo drivers sets digits and lower case.
double legend_share(const std::vector<LegendEntry> &entries) {
  PLFLT default_height, height;
  plgchr(&default_height, &height);
  PLFLT xmin, xmax, ymin, ymax;
  plgspa(&xmin, &xmax, &ymin, &ymax);
  std::size_t longest = 0;
  for (const LegendEntry &e : entries) {
    std::size_t glyphs = 0;  // UTF-8: count the bytes that start a character
    for (unsigned char c : e.text) glyphs += (c & 0xC0) != 0x80;
    longest = std::max(longest, glyphs + 5);  // the symbol, a margin
  }
  const double width = double(longest) * 0.7 * height * legend_size;
  return std::min(0.45, width / (xmax - xmin));
}

// The legend beside the axes: from `left` to the subpage's right edge,
// entries from the top of the axes down, so it covers no data.
void legend_beside(const std::vector<LegendEntry> &entries, double left,
                   double bottom, double top) {
  plvpor(left, 1.0, bottom, top);
  plwind(0, 1, 0, 1);
  plschr(0, legend_size);
  plssym(0, 1.2);
  PLFLT default_height, height;
  plgchr(&default_height, &height);
  PLFLT vxmin, vxmax, vymin, vymax;
  plgvpd(&vxmin, &vxmax, &vymin, &vymax);
  PLFLT sxmin, sxmax, symin, symax;
  plgspa(&sxmin, &sxmax, &symin, &symax);
  // Rows 2.2 character heights apart, the symbol 1.5 of them in from the
  // left, in this viewport's units.
  const double row = 2.2 * height / ((vymax - vymin) * (symax - symin));
  const double em = height / ((vxmax - vxmin) * (sxmax - sxmin));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const LegendEntry &e = entries[k];
    PLFLT px = 1.5 * em, py = 1.0 - row * (double(k) + 0.5);
    plcol0(e.colour);
    if (e.symbol) plpoin(1, &px, &py, 17);
    plptex(px + 1.2 * em, py, 1, 0, 0, e.text.c_str());
  }
  plschr(0, 1.0);
}

// A small text beside a point of the plot, such as a lag's pair count.
struct PointLabel {
  double x, y;  // the point, in world coordinates
  std::string text;
  int colour;
};

// Draws each label above its point, else below, right or left of it or
// at a corner, wherever it overlaps no label drawn before, no point and stays inside
// the axes; a label with no such place is left out. Widths are estimated
// as legend_share does. Returns whether every label was drawn.
bool draw_point_labels(const std::vector<PointLabel> &labels) {
  constexpr double scale = 0.65;  // character scale of the labels
  plschr(0, scale);
  PLFLT default_height, height;
  plgchr(&default_height, &height);
  PLFLT wxmin, wxmax, wymin, wymax, vxmin, vxmax, vymin, vymax;
  plgvpw(&wxmin, &wxmax, &wymin, &wymax);
  plgvpd(&vxmin, &vxmax, &vymin, &vymax);
  PLFLT sxmin, sxmax, symin, symax;
  plgspa(&sxmin, &sxmax, &symin, &symax);
  // World to millimetres on the page, and back.
  const double mx = (vxmax - vxmin) * (sxmax - sxmin) / (wxmax - wxmin);
  const double my = (vymax - vymin) * (symax - symin) / (wymax - wymin);
  struct Box {
    double left, right, bottom, top;
    bool overlaps(const Box &o) const {
      return left < o.right && o.left < right && bottom < o.top && o.bottom < top;
    }
  };
  const Box inside{0, (wxmax - wxmin) * mx, 0, (wymax - wymin) * my};
  std::vector<Box> taken;  // the points' symbols, then the labels drawn
  const double symbol = 0.9 * default_height;  // half the symbol's size
  for (const PointLabel &l : labels) {
    const double x = (l.x - wxmin) * mx, y = (l.y - wymin) * my;
    taken.push_back({x - symbol, x + symbol, y - symbol, y + symbol});
  }
  const double gap = 0.4 * height;
  bool all = true;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const PointLabel &l = labels[k];
    const double x = (l.x - wxmin) * mx, y = (l.y - wymin) * my;
    // Half a glyph of room on each side.
    const double w = 0.7 * height * (double(l.text.size()) + 1), h = height;
    const double lift = symbol + gap;
    // Centres: above, below, right, left, then the four corners.
    const double up = y + lift + h / 2, down = y - lift - h / 2;
    const double right = x + lift + w / 2, left = x - lift - w / 2;
    const double places[8][2] = {{x, up},     {x, down},     {right, y},
                                 {left, y},   {right, up},   {left, up},
                                 {right, down}, {left, down}};
    bool drawn = false;
    for (const auto &[cx, cy] : places) {
      const Box box{cx - w / 2, cx + w / 2, cy - h / 2, cy + h / 2};
      if (box.left < inside.left || box.right > inside.right ||
          box.bottom < inside.bottom || box.top > inside.top)
        continue;
      bool free = true;
      for (std::size_t j = 0; j < taken.size() && free; ++j)
        free = j == k || !box.overlaps(taken[j]);
      if (!free) continue;
      taken.push_back(box);
      plcol0(l.colour);
      plptex(wxmin + cx / mx, wymin + cy / my, 1, 0, 0.5, l.text.c_str());
      drawn = true;
      break;
    }
    all = all && drawn;
  }
  plschr(0, 1.0);
  return all;
}

std::string degrees(double azimuth) { return format_number(azimuth, 6) + "°"; }

// A tick interval that gives about `count` round labels over the span.
double tick_step(double span, int count) {
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (factor * power >= raw) return factor * power;
  return 10 * power;
}

}  // namespace

void check_plot_path(const std::string &path) {
  if (!has_extension(path, ".png") && !has_extension(path, ".svg"))
    throw UsageError("--plot: \"" + path + "\" must end in .png or .svg");
  check_device(device_of(path), path);
}

void plot_variogram(OutputFile &target, const ExperimentalVariogram &variogram,
                    const Model *model, const PlotLabels &labels) {
  Range x, y;
  x.add(0);
  y.add(0);
  const std::size_t directions = variogram.directions.size();
  for (const LagRow &row : variogram.rows())
    if (row.variogram == 0) {
      x.add(row.dist);
      y.add(row.gamma);
    }
  if (x.high <= 0) x.high = 1;
  x.high *= 1.08;
  if (model) y.add(model->sill());
  const double yspan = y.high - y.low > 0 ? y.high - y.low : 1;
  y.high += 0.15 * yspan;
  if (y.low < 0) y.low -= 0.05 * yspan;

  std::vector<LegendEntry> entries;
  for (const Direction &direction : variogram.directions)
    entries.push_back({direction.angle_tol >= 90
                           ? "all directions"
                           : degrees(direction.azimuth) + " ± " +
                                 degrees(direction.angle_tol),
                       series_colour(entries.size())});
  if (model) {
    // The model's structures a line each: the text of one line stays short.
    const std::string text = format_model(*model, 4);
    std::size_t begin = 0;
    for (std::size_t plus;
         (plus = text.find(" + ", begin)) != std::string::npos;
         begin = plus + 1) {
      entries.push_back(
          {(begin == 0 ? "lines: " : "  ") + text.substr(begin, plus - begin),
           ink, begin == 0});
    }
    entries.push_back({(begin == 0 ? "lines: " : "  ") + text.substr(begin),
                       ink, begin == 0});
  }
  // The legend's room holds the note that some counts were left out.
  const std::string counts_note = "numbers: pairs per lag";
  const std::string counts_left_out = " (where they fit)";
  entries.push_back({counts_note + counts_left_out, grey});

  PlotFile file(target, 1100, 640);
  pladv(0);
  const double right = 0.97 - legend_share(entries);
  entries.back().text = counts_note;
  plvpor(0.10, right, 0.12, 0.90);
  plwind(0, x.high, y.low, y.high);
  const std::string estimator(
      estimator_name(variogram.variograms.at(0).estimator));
  std::string title =
      (variogram.robust ? "Robust " : "") + estimator + " of " + labels.z;
  title[0] =
      static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  frame("distance",
        variogram.variograms.at(0).estimator == Estimator::semivariogram
            ? "semivariance"
            : estimator,
        title);

  std::vector<PointLabel> labels_at;
  for (std::size_t d = 0; d < directions; ++d) {
    const Direction &direction = variogram.directions[d];
    std::vector<PLFLT> px, py;
    std::vector<double> counts;
    for (const LagRow &row : variogram.lags(d, 0)) {
      if (row.npairs <= 0) continue;
      px.push_back(row.dist);
      py.push_back(row.gamma);
      counts.push_back(row.npairs);
    }
    plcol0(series_colour(d));
    if (model) {
      std::vector<PLFLT> mx, my;
      for (int s = 1; s <= 300; ++s) {
        const double h = x.high * s / 300.0;
        mx.push_back(h);
        my.push_back(semivariance_along(*model, direction, h));
      }
      plwidth(2);
      pllsty(directions > 1 ? 1 + int(d % 8) : 1);
      plline(int(mx.size()), mx.data(), my.data());
      pllsty(1);
      plwidth(1);
    }
    plssym(0, 1.4);
    plpoin(int(px.size()), px.data(), py.data(), 17);
    for (std::size_t k = 0; k < px.size(); ++k) {
      char count[32];
      std::snprintf(count, sizeof count, "%.0f", counts[k]);
      labels_at.push_back({px[k], py[k], count, series_colour(d)});
    }
  }
  const bool all_shown = draw_point_labels(labels_at);
  if (!all_shown) entries.back().text += counts_left_out;
  legend_beside(entries, right + 0.01, 0.12, 0.90);
  file.finish();
}

void plot_cloud(OutputFile &target, const Cloud &cloud,
                const PlotLabels &labels) {
  Range x, y;
  x.add(0);
  y.add(0);
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    x.add(cloud.dist[k]);
    if (!cloud.gamma.empty()) y.add(cloud.gamma[k]);
  }
  if (x.high <= 0) x.high = 1;
  if (y.high <= 0) y.high = 1;
  PlotFile file(target, 900, 640);
  pladv(0);
  plvpor(0.12, 0.95, 0.12, 0.90);
  plwind(0, x.high * 1.03, 0, y.high * 1.05);
  frame("distance", "half squared difference",
        "Variogram cloud of " + labels.z + " (" + std::to_string(cloud.size()) +
            " pairs)");
  std::vector<PLFLT> px(cloud.dist.begin(), cloud.dist.end());
  std::vector<PLFLT> py(cloud.gamma.begin(), cloud.gamma.end());
  plcol0(series_colour(0));
  plssym(0, 0.5);
  if (!py.empty()) plpoin(int(px.size()), px.data(), py.data(), 17);
  file.finish();
}

void plot_maps(OutputFile &target, const Grid &grid,
               std::span<const MapPanel> panels, const Points &data,
               const PlotLabels &labels) {
  const double xmin = grid.x0 - grid.dx / 2,
               xmax = xmin + grid.dx * double(grid.nx);
  const double ymin = grid.y0 - grid.dy / 2,
               ymax = ymin + grid.dy * double(grid.ny);
  const double aspect = (ymax - ymin) / (xmax - xmin);
  const int panel_count = int(panels.size());
  // The map takes at most 0.56 of a panel's width and 0.70 of its height.
  const double panel_width = panel_count == 1 ? 800 : 660;
  constexpr double map_width = 0.56, map_height = 0.70;
  const int width = static_cast<int>(panel_width) * panel_count;
  const int height = static_cast<int>(
      std::clamp(panel_width * map_width * aspect / map_height, 320.0, 1200.0));
  PlotFile file(target, width, height, panel_count);
  const bool shared = panel_count > 1 &&
                      std::all_of(panels.begin(), panels.end(),
                                  [](const MapPanel &p) { return p.shared_scale; });
  Range shared_z;
  if (shared)
    for (const MapPanel &panel : panels)
      for (double v : panel.values) shared_z.add(v);

  for (int p = 0; p < panel_count; ++p) {
    const MapPanel &panel = panels[p];
    Range z = shared_z;
    if (!shared)
      for (double v : panel.values) z.add(v);
    if (z.empty()) z = {0, 1};
    if (z.high == z.low) {
      z.low -= 0.5;
      z.high += 0.5;
    }
    // The image as PLplot wants it: idata[i][j], i along x; cells without a
    // value lie above the colour range and are left blank.
    std::vector<PLFLT> cells(grid.nx * grid.ny);
    std::vector<const PLFLT *> columns(grid.nx);
    for (std::size_t i = 0; i < grid.nx; ++i) {
      for (std::size_t j = 0; j < grid.ny; ++j) {
        const double v = panel.values[j * grid.nx + i];
        cells[i * grid.ny + j] =
            std::isfinite(v) ? v : z.high + (z.high - z.low);
      }
      columns[i] = &cells[i * grid.ny];
    }
    pladv(p + 1);
    // The largest map of the grid's shape in the panel's map area.
    double w = map_width, h = map_width * panel_width * aspect / double(height);
    if (h > map_height) {
      h = map_height;
      w = map_height * double(height) / aspect / panel_width;
    }
    const double left = 0.16, bottom = 0.15 + (map_height - h) / 2;
    plvpor(left, left + w, bottom, bottom + h);
    plwind(xmin, xmax, ymin, ymax);
    plimage(columns.data(), PLINT(grid.nx), PLINT(grid.ny), xmin, xmax, ymin,
            ymax, z.low, z.high, xmin, xmax, ymin, ymax);
    plcol0(ink);
    plbox("bcnsto", tick_step(xmax - xmin, 3), 0, "bcnsto",
          tick_step(ymax - ymin, 4), 0);
    plmtex("b", 3.0, 0.5, 0.5, labels.x.c_str());
    plmtex("l", 3.5, 0.5, 0.5, labels.y.c_str());
    // The title is centred on the panel, not on the narrower map, so that
    // it stays inside the page; a long one is drawn smaller. PLplot does
    // not measure text: a character of this font takes up to 15 pixels
    // at the default size (digits; measured on the PNGs), 16 to be safe.
    const double fitting_chars = 0.95 * panel_width / 16.0;
    const double title_size =
        std::min(1.1, fitting_chars / std::max<double>(1, panel.title.size()));
    plschr(0, title_size);
    plmtex("t", 1.5, (0.5 - left) / w, 0.5, panel.title.c_str());
    plschr(0, 1.0);
    if (data.size() > 0) {
      const DataMarks marks = data_marks(data.size());
      std::vector<PLFLT> px, py;
      for (std::size_t k = 0; k < data.size(); k += marks.stride) {
        px.push_back(data.x[k]);
        py.push_back(data.y[k]);
      }
      plssym(0, marks.scale);
      if (marks.outlined) {
        plcol0(0);
        plpoin(int(px.size()), px.data(), py.data(), 17);
      }
      plcol0(ink);
      plpoin(int(px.size()), px.data(), py.data(), marks.outlined ? 4 : 17);
      if (marks.stride > 1) {
        const std::string note = "data: " + std::to_string(marks.drawn) + " of " +
                                 std::to_string(data.size()) + " marked (one in " +
                                 std::to_string(marks.stride) + ")";
        plschr(0, 0.7);  // small, between the title and the map
        plmtex("t", 0.4, 0.0, 0.0, note.c_str());
        plschr(0, 1.0);
      }
    }
    // The colour bar: a one-column image of the colour range beside the
    // map; once, beside the last, for panels on one scale.
    if (shared && p + 1 < panel_count) continue;
    constexpr int steps = 256;
    std::vector<PLFLT> ramp(steps);
    for (int k = 0; k < steps; ++k)
      ramp[k] = z.low + (k + 0.5) / steps * (z.high - z.low);
    const PLFLT *ramp_column[] = {ramp.data(),
                                  ramp.data()};  // plimage needs two columns
    plvpor(left + w + 0.03, left + w + 0.065, bottom, bottom + h);
    plwind(0, 1, z.low, z.high);
    plimage(ramp_column, 2, steps, 0, 1, z.low, z.high, z.low, z.high, 0, 1,
            z.low, z.high);
    plcol0(ink);
    plschr(0, 0.9);
    plbox("bc", 0, 0, "bcmstvo", tick_step(z.high - z.low, 5), 0);
    const std::string bar_label =
        !shared ? panel.bar_label
        : panel_count == 2
            ? panel.bar_label + ", one scale for both maps"
            : panel.bar_label + ", one scale for all " + std::to_string(panel_count) +
                  " maps";
    plmtex("r", 4.0, 0.5, 0.5, bar_label.c_str());
    plschr(0, 1.0);
  }
  file.finish();
}

void plot_cross_validation(OutputFile &target, const CrossValidation &cv,
                           const PlotLabels &labels) {
  Range x, y;
  for (std::size_t k = 0; k < cv.pred.size(); ++k) {
    x.add(cv.pred[k]);
    y.add(cv.error[k]);
  }
  if (x.empty()) x = {0, 1};
  if (y.empty()) y = {-1, 1};
  const double ybound = std::max(std::abs(y.low), std::abs(y.high)) * 1.1;
  const double xpad = (x.high - x.low > 0 ? x.high - x.low : 1) * 0.05;
  const std::vector<LegendEntry> entries{{"|z| ≤ 2", series_colour(0)},
                                         {"|z| > 2", series_colour(1)}};
  PlotFile file(target, 1000, 640);
  pladv(0);
  const double right = 0.97 - legend_share(entries);
  plvpor(0.11, right, 0.12, 0.90);
  plwind(x.low - xpad, x.high + xpad, -ybound, ybound);
  char title[160];
  std::snprintf(title, sizeof title,
                "Cross-validation of %s: RMSE %.4g, %.1f%% of |z| ≤ 2",
                labels.z.c_str(), cv.rmse, 100 * cv.share_within_2);
  frame("prediction of " + labels.z, "error (prediction - observed)", title);
  PLFLT zero_x[] = {x.low - xpad, x.high + xpad}, zero_y[] = {0, 0};
  plcol0(grey);
  plline(2, zero_x, zero_y);
  std::vector<PLFLT> inside_x, inside_y, outside_x, outside_y;
  for (std::size_t k = 0; k < cv.pred.size(); ++k) {
    if (!std::isfinite(cv.pred[k])) continue;
    const bool outside = std::abs(cv.zscore[k]) > 2;
    (outside ? outside_x : inside_x).push_back(cv.pred[k]);
    (outside ? outside_y : inside_y).push_back(cv.error[k]);
  }
  plssym(0, 1.3);
  plcol0(series_colour(0));
  plpoin(int(inside_x.size()), inside_x.data(), inside_y.data(), 17);
  plcol0(series_colour(1));
  plpoin(int(outside_x.size()), outside_x.data(), outside_y.data(), 17);
  legend_beside(entries, right + 0.01, 0.12, 0.90);
  file.finish();
}

std::vector<MapPanel> simulation_panels(const Realisations &fields, bool conditional,
                                        std::uint64_t seed, const std::string &bar_label) {
  std::vector<MapPanel> panels;
  for (std::size_t r = 0; r < std::min<std::size_t>(2, fields.count); ++r)
    panels.push_back({(conditional ? "Conditional simulation " : "Simulation ") +
                          std::to_string(r + 1) + " of " + std::to_string(fields.count) +
                          ", seed " + std::to_string(seed),
                      bar_label, fields.realisation(r), true});
  return panels;
}

}  // namespace tesk::cli
