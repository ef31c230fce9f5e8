// Plots through PLplot's cairo driver: PNG or SVG by the extension of the
// file's target. Each plot is drawn into the file's temporary file; the
// caller commits it.
#ifndef TESK_CLI_PLOT_HPP
#define TESK_CLI_PLOT_HPP

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "tesk/crossval.hpp"
#include "tesk/data.hpp"
#include "tesk/model.hpp"
#include "tesk/simulation.hpp"
#include "tesk/variogram.hpp"

namespace tesk::cli {

// Checks the plot file's extension (.png or .svg) and that PLplot has its
// cairo device. Throws UsageError, or FileError for a missing device.
void check_plot_path(const std::string &path);

// What to call things on a plot.
struct PlotLabels {
  std::string x = "x", y = "y", z = "z";  // the data's column names
};

// Experimental variogram, one colour per direction, with the pair count
// beside each point and, when `model` is given, the model's semivariance
// along each direction.
void plot_variogram(OutputFile &file, const ExperimentalVariogram &variogram,
                    const Model *model, const PlotLabels &labels);

// The variogram cloud: half squared differences against distance.
void plot_cloud(OutputFile &file, const Cloud &cloud, const PlotLabels &labels);

// Maps over a grid (values x fastest, rows upwards), side by side, each
// with its own colour bar and the data points marked (points may be empty).
// Panels that all have `shared_scale` set share one colour range and one
// colour bar, beside the last panel, whose label says so.
struct MapPanel {
  std::string title;
  std::string bar_label;
  std::span<const double> values;
  bool shared_scale = false;
};
void plot_maps(OutputFile &file, const Grid &grid,
               std::span<const MapPanel> panels, const Points &data,
               const PlotLabels &labels);

// The first two realisations as map panels on one colour scale, titled
// with their number, the count and the seed ("Conditional simulation 1
// of 10, seed 7").
std::vector<MapPanel> simulation_panels(const Realisations &fields, bool conditional,
                                        std::uint64_t seed, const std::string &bar_label);

// Cross-validation errors against predictions; data with |z| > 2 stand out.
void plot_cross_validation(OutputFile &file, const CrossValidation &cv,
                           const PlotLabels &labels);

}  // namespace tesk::cli

#endif  // TESK_CLI_PLOT_HPP
