// The C++ API's side of the R package's speed check (r_door.sh): the same
// work the package does, on the same inputs, timed the same way.
//
//   tesk_r_door_api DATA.csv NEW.csv THREADS
//
// DATA.csv holds x,y,z and NEW.csv x,y (a header line each). Prints
// "api,variogram,N,THREADS,SECONDS" and "api,local_kriging,M,THREADS,SECONDS",
// the best of three runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tesk/tesk.hpp"

namespace {

std::vector<std::vector<double>> read_columns(const char *path, std::size_t columns) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::vector<double>> out(columns);
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    for (auto &column : out) {
      double v;
      fields >> v;
      column.push_back(v);
    }
  }
  return out;
}

template <class F>
double best_of_three(F &&f) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA.csv NEW.csv THREADS\n", argv[0]);
    return 2;
  }
  const auto data = read_columns(argv[1], 3);
  const auto at = read_columns(argv[2], 2);
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[3]));
  const tesk::Points points{data[0], data[1]};
  const tesk::Points locations{at[0], at[1]};
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Sph(300)");

  // As the package does it by default: gstat's lag classes.
  const tesk::DataView view(points, data[2]);
  tesk::VariogramOptions options;
  options.threads = threads;
  options.lag_classes = tesk::LagClasses::bounded;
  std::size_t pairs = 0;
  const double variogram_seconds = best_of_three([&] {
    const auto v = tesk::experimental_variogram(view, tesk::Estimator::semivariogram, options);
    pairs = static_cast<std::size_t>(v.rows().front().npairs);
  });
  std::printf("api,variogram,%zu,%u,%.6g\n", points.size(), threads, variogram_seconds);

  // Local kriging with 30 neighbours, the table reaching the locations.
  tesk::KrigingOptions kriging;
  kriging.region = tesk::bounding_box(locations);
  double first = 0;
  const double kriging_seconds = best_of_three([&] {
    const tesk::LocalKriging local(view, model, tesk::Trend::degree(0),
                                   {.nmax = 30, .nmin = 0}, kriging);
    tesk::PredictOptions predict;
    predict.threads = threads;
    first = local.predict(locations, predict).pred[0];
  });
  std::printf("api,local_kriging,%zu,%u,%.6g\n", locations.size(), threads, kriging_seconds);
  std::fprintf(stderr, "(pairs in the first lag %zu, first prediction %.17g)\n", pairs, first);
  return 0;
}
