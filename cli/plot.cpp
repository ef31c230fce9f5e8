#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <plplot.h>

#include "errors.hpp"
#include "output.hpp"

namespace tesk::cli {
namespace {

bool has_extension(const std::string &path, std::string_view extension) {
  if (path.size() <= extension.size()) return false;
  for (std::size_t k = 0; k < extension.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(path[path.size() - extension.size() + k])) !=
        extension[k])
      return false;
  return true;
}

// Colours of cmap0: 0 background, 1 ink, 2 grey, then one per direction
// (a palette that colour-blind readers can tell apart).
constexpr int ink = 1, grey = 2, first_series = 3;
constexpr int series_colours[][3] = {{0, 114, 178},  {213, 94, 0},   {0, 158, 115},
                                     {204, 121, 167}, {230, 159, 0}, {86, 180, 233},
                                     {120, 120, 120}, {0, 0, 0}};
constexpr int series_count = sizeof series_colours / sizeof series_colours[0];

int series_colour(std::size_t k) { return first_series + int(k % series_count); }

// One plot file: a PLplot stream on the cairo driver, written to a
// temporary file and renamed when finished.
class PlotFile {
 public:
  PlotFile(AtomicFile &file, int width, int height, int columns = 1) {
    check_plot_path(file.target());
    plsdev(has_extension(file.target(), ".svg") ? "svgcairo" : "pngcairo");
    plsfnam(file.temporary().c_str());
    char geometry[32];
    std::snprintf(geometry, sizeof geometry, "%dx%d", width, height);
    plsetopt("geometry", geometry);
    plscmap0n(first_series + series_count);
    plscol0(0, 255, 255, 255);
    plscol0(ink, 0, 0, 0);
    plscol0(grey, 150, 150, 150);
    for (int k = 0; k < series_count; ++k)
      plscol0(first_series + k, series_colours[k][0], series_colours[k][1], series_colours[k][2]);
    plssub(columns, 1);
    plinit();
    // Numbers such as 181000 as they are, not as 1.81 x 10^5.
    plsxax(9, 0);
    plsyax(9, 0);
    plfontld(1);
    set_viridis();
  }
  ~PlotFile() {
    if (!finished_) plend();
  }
  void finish() {
    plend();
    finished_ = true;
  }

 private:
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
void frame(const std::string &xlabel, const std::string &ylabel, const std::string &title) {
  plcol0(ink);
  plschr(0, 1.0);
  plbox("bcnst", 0, 0, "bcnstv", 0, 0);
  plmtex("b", 3.0, 0.5, 0.5, xlabel.c_str());
  plmtex("l", 5.0, 0.5, 0.5, ylabel.c_str());
  plschr(0, 1.15);
  plmtex("t", 1.5, 0.5, 0.5, title.c_str());
  plschr(0, 1.0);
}

// A legend of coloured entries in the top-left corner of the viewport.
void legend(const std::vector<std::string> &entries, const std::vector<int> &colours) {
  PLFLT xmin, xmax, ymin, ymax;
  plgvpw(&xmin, &xmax, &ymin, &ymax);
  plschr(0, 0.9);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    plcol0(colours[k]);
    const double y = ymax - (ymax - ymin) * (0.06 + 0.055 * double(k));
    const double x = xmin + (xmax - xmin) * 0.03;
    PLFLT px = x, py = y;
    plpoin(1, &px, &py, 17);
    plptex(x + (xmax - xmin) * 0.02, y, 1, 0, 0, entries[k].c_str());
  }
  plschr(0, 1.0);
}

std::string degrees(double azimuth) {
  char text[32];
  std::snprintf(text, sizeof text, "%g°", azimuth);
  return text;
}

// Semivariance of the model at lag h along a direction.
double directional_semivariance(const Model &model, double h, double azimuth) {
  const double a = azimuth * M_PI / 180;
  double u = 0, v = 0;
  to_isotropic(model.anisotropy(), h * std::sin(a), h * std::cos(a), u, v);
  return model.semivariance(std::hypot(u, v));
}

}  // namespace

void check_plot_path(const std::string &path) {
  if (!has_extension(path, ".png") && !has_extension(path, ".svg"))
    throw UsageError("--plot: \"" + path + "\" must end in .png or .svg");
}

void plot_variogram(AtomicFile &target, const ExperimentalVariogram &variogram,
                    const Model *model, const PlotLabels &labels) {
  Range x, y;
  x.add(0);
  y.add(0);
  const std::size_t directions = variogram.directions.size();
  for (std::size_t d = 0; d < directions; ++d)
    for (std::size_t lag = 0; lag < variogram.classes(); ++lag) {
      const std::size_t k = variogram.index(d, 0, lag);
      if (variogram.npairs[k] <= 0) continue;
      x.add(variogram.dist[k]);
      y.add(variogram.gamma[k]);
    }
  if (x.high <= 0) x.high = 1;
  x.high *= 1.08;
  if (model) y.add(model->sill());
  const double yspan = y.high - y.low > 0 ? y.high - y.low : 1;
  y.high += 0.15 * yspan;
  if (y.low < 0) y.low -= 0.05 * yspan;

  PlotFile file(target, 900, 640);
  pladv(0);
  plvpor(0.12, 0.95, 0.12, 0.90);
  plwind(0, x.high, y.low, y.high);
  const std::string estimator(estimator_name(variogram.variograms.at(0).estimator));
  std::string title = (variogram.robust ? "Robust " : "") + estimator + " of " + labels.z;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  frame("distance", estimator, title);

  std::vector<std::string> entries;
  std::vector<int> colours;
  for (std::size_t d = 0; d < directions; ++d) {
    const Direction &direction = variogram.directions[d];
    std::vector<PLFLT> px, py;
    std::vector<double> counts;
    for (std::size_t lag = 0; lag < variogram.classes(); ++lag) {
      const std::size_t k = variogram.index(d, 0, lag);
      if (variogram.npairs[k] <= 0) continue;
      px.push_back(variogram.dist[k]);
      py.push_back(variogram.gamma[k]);
      counts.push_back(variogram.npairs[k]);
    }
    plcol0(series_colour(d));
    if (model) {
      std::vector<PLFLT> mx, my;
      for (int s = 1; s <= 300; ++s) {
        const double h = x.high * s / 300.0;
        mx.push_back(h);
        my.push_back(directional_semivariance(*model, h, direction.azimuth));
      }
      plwidth(2);
      pllsty(directions > 1 ? 1 + int(d % 8) : 1);
      plline(int(mx.size()), mx.data(), my.data());
      pllsty(1);
      plwidth(1);
    }
    plssym(0, 1.1);
    plpoin(int(px.size()), px.data(), py.data(), 17);
    plschr(0, 0.65);
    for (std::size_t k = 0; k < px.size(); ++k) {
      char count[32];
      std::snprintf(count, sizeof count, "%.0f", counts[k]);
      plptex(px[k], py[k] + 0.035 * (y.high - y.low), 1, 0, 0.5, count);
    }
    plschr(0, 1.0);
    if (direction.angle_tol >= 90)
      entries.push_back("all directions");
    else
      entries.push_back(degrees(direction.azimuth) + " ± " + degrees(direction.angle_tol));
    colours.push_back(series_colour(d));
  }
  if (model) {
    entries.push_back("model: " + format_model(*model));
    colours.push_back(ink);
  }
  entries.push_back("numbers: pairs per lag");
  colours.push_back(grey);
  legend(entries, colours);
  file.finish();
}

void plot_cloud(AtomicFile &target, const Cloud &cloud, const PlotLabels &labels) {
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
  frame("distance", "half squared difference", "Variogram cloud of " + labels.z + " (" +
                                                   std::to_string(cloud.size()) + " pairs)");
  std::vector<PLFLT> px(cloud.dist.begin(), cloud.dist.end());
  std::vector<PLFLT> py(cloud.gamma.begin(), cloud.gamma.end());
  plcol0(series_colour(0));
  plssym(0, 0.5);
  if (!py.empty()) plpoin(int(px.size()), px.data(), py.data(), 17);
  file.finish();
}

void plot_maps(AtomicFile &target, const Grid &grid, std::span<const MapPanel> panels,
               const Points &data, const PlotLabels &labels) {
  const double xmin = grid.x0 - grid.dx / 2, xmax = xmin + grid.dx * double(grid.nx);
  const double ymin = grid.y0 - grid.dy / 2, ymax = ymin + grid.dy * double(grid.ny);
  const double aspect = (ymax - ymin) / (xmax - xmin);
  const int panel_count = int(panels.size());
  const int width = 680 * panel_count;
  const int height = static_cast<int>(std::clamp(680 * aspect * 0.8 + 170, 380.0, 900.0));
  PlotFile file(target, width, height, panel_count);

  for (int p = 0; p < panel_count; ++p) {
    const MapPanel &panel = panels[p];
    Range z;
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
        cells[i * grid.ny + j] = std::isfinite(v) ? v : z.high + (z.high - z.low);
      }
      columns[i] = &cells[i * grid.ny];
    }
    pladv(p + 1);
    plvpas(0.14, 0.80, 0.12, 0.88, aspect);
    plwind(xmin, xmax, ymin, ymax);
    plimage(columns.data(), PLINT(grid.nx), PLINT(grid.ny), xmin, xmax, ymin, ymax, z.low,
            z.high, xmin, xmax, ymin, ymax);
    frame(labels.x, labels.y, panel.title);
    if (data.size() > 0) {
      std::vector<PLFLT> px(data.x.begin(), data.x.end());
      std::vector<PLFLT> py(data.y.begin(), data.y.end());
      plssym(0, 0.7);
      plcol0(0);
      plpoin(int(px.size()), px.data(), py.data(), 17);
      plcol0(ink);
      plpoin(int(px.size()), px.data(), py.data(), 4);
    }
    PLFLT bar_width = 0, bar_height = 0;
    const PLINT label_opts[] = {PL_COLORBAR_LABEL_RIGHT};
    const char *bar_labels[] = {panel.bar_label.c_str()};
    const char *axis_opts[] = {"bcvtm"};
    const PLFLT ticks[] = {0};
    const PLINT sub_ticks[] = {0};
    const PLINT n_values[] = {2};
    const PLFLT range[] = {z.low, z.high};
    const PLFLT *values[] = {range};
    plschr(0, 0.9);
    plcolorbar(&bar_width, &bar_height, PL_COLORBAR_GRADIENT,
               PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_VIEWPORT, 0.03, 0, 0.04,
               0.85, 0, ink, 1, 0, 0, 0, 0, 1, label_opts, bar_labels, 1, axis_opts, ticks,
               sub_ticks, n_values, values);
    plschr(0, 1.0);
  }
  file.finish();
}

void plot_cross_validation(AtomicFile &target, const CrossValidation &cv,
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
  PlotFile file(target, 900, 640);
  pladv(0);
  plvpor(0.12, 0.95, 0.12, 0.90);
  plwind(x.low - xpad, x.high + xpad, -ybound, ybound);
  char title[160];
  std::snprintf(title, sizeof title, "Cross-validation of %s: RMSE %.4g, %.1f%% of |z| ≤ 2",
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
  plssym(0, 0.9);
  plcol0(series_colour(0));
  plpoin(int(inside_x.size()), inside_x.data(), inside_y.data(), 17);
  plcol0(series_colour(1));
  plpoin(int(outside_x.size()), outside_x.data(), outside_y.data(), 17);
  legend({"|z| ≤ 2", "|z| > 2"}, {series_colour(0), series_colour(1)});
  file.finish();
}

}  // namespace tesk::cli
