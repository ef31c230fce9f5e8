// The C++ API's side of the Python benchmark (local_kriging.py): local
// kriging of the locations in a file from the data in another, timed, with
// the process's peak resident memory. Files are raw float64: the count,
// then x, y (and z for the data). Writes pred and se to OUT the same way.
//   tesk_bench_python_peer DATA LOCATIONS OUT MODEL TREND NMAX THREADS
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tesk/tesk.hpp"

namespace {

std::vector<std::vector<double>> read_columns(const char *path, int columns) {
  std::ifstream in(path, std::ios::binary);
  double count = 0;
  in.read(reinterpret_cast<char *>(&count), sizeof count);
  std::vector<std::vector<double>> out(columns, std::vector<double>(std::size_t(count)));
  for (auto &c : out)
    in.read(reinterpret_cast<char *>(c.data()), std::streamsize(c.size() * sizeof(double)));
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return out;
}

// The high-water mark of this process's resident memory (VmHWM: unlike
// getrusage's ru_maxrss it does not carry the parent's peak over a fork).
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DATA LOCATIONS OUT MODEL TREND NMAX THREADS\n", argv[0]);
    return 2;
  }
  try {
    const double before = peak_mib();
    auto data = read_columns(argv[1], 3);
    auto at = read_columns(argv[2], 2);
    tesk::Neighbourhood neighbourhood;
    neighbourhood.nmax = std::stoul(argv[6]);
    auto start = std::chrono::steady_clock::now();
    const tesk::LocalKriging local(
        tesk::DataView({data[0], data[1]}, data[2]), tesk::parse_model(argv[4]),
        tesk::Trend::degree(std::atoi(argv[5])), neighbourhood);
    const double setup = seconds_since(start);
    tesk::PredictOptions options;
    options.threads = static_cast<unsigned>(std::stoul(argv[7]));
    start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    const tesk::Prediction p = local.predict(tesk::PointsView(at[0], at[1]), options);
    const double predict = seconds_since(start);
    const double predict_cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::ofstream out(argv[3], std::ios::binary);
    const double count = double(p.pred.size());
    out.write(reinterpret_cast<const char *>(&count), sizeof count);
    out.write(reinterpret_cast<const char *>(p.pred.data()), std::streamsize(p.pred.size() * 8));
    out.write(reinterpret_cast<const char *>(p.se.data()), std::streamsize(p.se.size() * 8));
    std::printf("{\"setup\": %.4f, \"predict\": %.4f, \"predict_cpu\": %.4f, "
                "\"peak_mib\": %.1f, \"start_mib\": %.1f}\n",
                setup, predict, predict_cpu, peak_mib(), before);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
