// The subcommands of tesk: their options as parsed from the command line,
// and what each does with them. All geostatistics comes from the C++ API.
#ifndef TESK_CLI_COMMANDS_HPP
#define TESK_CLI_COMMANDS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::cli {

// Options every subcommand has.
struct CommonOptions {
  std::string data;  // DATA.csv, "-" for standard input
  std::string x = "x", y = "y", z = "z";
  bool log = false;      // use log(z)
  std::string output;    // empty: standard output
  std::string plot;      // empty: no plot
  unsigned threads = 0;  // 0: all cores
  std::string max_memory;        // --max-memory as given
  double max_memory_bytes = 0;   // its value; 0: the memory available
};

// Experimental variogram settings (variogram and fit).
struct VariogramArgs {
  std::string type = "semivariogram";
  std::string z2;  // head variable of a cross-semivariogram
  bool robust = false;
  std::string trim;  // "LOW,HIGH"
  std::optional<double> lag_size, lag_tol;
  std::optional<int> lags;
  std::string classes = "centred";  // or "gstat"
  std::optional<double> cutoff, width;
  std::vector<double> boundaries;
  std::vector<double> directions;
  std::optional<double> angle_tol, bandwidth;
  std::string model;  // variogram only: a model drawn on the plot
};

struct CloudArgs {
  std::optional<double> max_dist;  // unset: the default cutoff
  double direction = 0;
  std::optional<double> angle_tol, bandwidth;
};

// Likelihood fits and the automatic model choice (map, and fit with
// --method reml/ml or --model auto).
struct AutoArgs {
  std::string model = "auto";  // "auto" or a (starting) model text
  int max_trend = 1;  // auto: trends 0..max_trend; a given model: its trend
  bool isotropic = false;       // auto: no anisotropic candidates
  bool fit_anisotropy = false;  // a given model: estimate the anisotropy
  bool fit_nu = false;          // Matern nu fitted, not tried at 1.5 and 2.5
  std::string method = "reml";
};

struct FitArgs {
  VariogramArgs variogram;
  std::string model;
  std::string weights = "npairs_h2";
  std::string method = "wls";  // wls (to the variogram), reml or ml
  std::optional<int> trend;    // likelihood fits; default 0 (auto: up to 1)
  // wls: estimate it from the first two directions; reml/ml: by likelihood
  bool anisotropy = false;
  bool fit_nu = false;
};

// Kriging settings shared by krige, cv and conditional simulation.
// The kriging variants (variants.hpp).
struct VariantArgs {
  std::optional<double> mean;
  std::vector<std::string> drift, drift_rasters;
  std::string block;  // SIZE or WxH
  std::optional<std::size_t> block_points;
  bool lognormal = false;
};

struct KrigingArgs {
  std::string model;
  int trend = 0;
  VariantArgs variant;
  std::optional<std::size_t> nmax, nmin;
  std::optional<double> maxdist;
};

// Where results are wanted: --at POINTS.csv, or a grid.
struct TargetArgs {
  std::string at;
  std::string grid;
  std::optional<double> cell;
  std::string crs;
};

struct MapArgs {
  TargetArgs targets;
  std::string like;    // take the grid from this raster
  std::string report;  // folder for the report
  AutoArgs automatic;
};

struct KrigeArgs {
  KrigingArgs kriging;
  TargetArgs targets;
};

struct CvArgs {
  KrigingArgs kriging;
  std::size_t folds = 0;
  std::uint64_t seed = 1;
};

// Settings of simulation on a grid (simulate_grid.cpp).
struct GridSimulateArgs {
  std::string method = "automatic";  // automatic, fft, cholesky
  double embedding_factor = 8;
  bool clip_negative = false;
  std::optional<std::size_t> nmax;  // kriging of the differences
  std::optional<double> maxdist;
};

struct SimulateArgs {
  TargetArgs targets;
  GridSimulateArgs grid;
  std::string model;
  std::uint64_t seed = 0;
  std::size_t nsim = 1;
  std::string condition;
  int trend = 0;
  VariantArgs variant;
};

struct DemoArgs {
  std::string out = "tesk-demo";
  std::uint64_t seed = 1;
};

// Each runs one subcommand; they throw UsageError, FileError, CsvError and
// the API's tesk::Error, which main turns into a message and an exit
// status.
void run_variogram(const CommonOptions &common, const VariogramArgs &args);
void run_cloud(const CommonOptions &common, const CloudArgs &args);
void run_fit(const CommonOptions &common, const FitArgs &args);
void run_krige(const CommonOptions &common, const KrigeArgs &args);
void run_cv(const CommonOptions &common, const CvArgs &args);
void run_simulate(const CommonOptions &common, const SimulateArgs &args);
void run_demo(const CommonOptions &common, const DemoArgs &args);
void run_map(const CommonOptions &common, const MapArgs &args);
// fit with --method reml/ml or --model auto.
void run_likelihood_fit(const CommonOptions &common, const AutoArgs &args);

}  // namespace tesk::cli

#endif  // TESK_CLI_COMMANDS_HPP
