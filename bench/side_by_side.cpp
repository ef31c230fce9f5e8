// The library's side of the side-by-side run: writes the shared inputs,
// times the library's routines (and, when built with the C++ API, the
// API's calls) on them and writes their answers for the peers to check.
//
//   tesk_side_by_side WORK THREADS [local]
//
// With "local" or "cv", only the API's local kriging or cross-validation
// runs (its answers for the peer's check, its times).
// THREADS 1: one thread; 0: all cores (the API's threads; the library's
// routines themselves are serial, OpenBLAS follows OPENBLAS_NUM_THREADS).
// Seconds are the process's CPU time (user + system) on one thread and
// elapsed time on all cores.
// Prints one line per timing, "who,task,n,threads,seconds", and one per
// peak resident memory during the task, "peak,who,task,n,threads,MB".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "kriging_call.hpp"
#include "tesk.h"
#include "tesk_host.h"

#ifdef TESK_SIDE_BY_SIDE_API
#include "tesk/tesk.hpp"
#include "api_model.hpp"
#endif

namespace {

using tesk_bench::Survey;
namespace fs = std::filesystem;

// The shared settings; the R and Python parts read them from settings.csv.
constexpr int kLags = 15;
constexpr int kNewSide = 50;  // 2,500 new locations
const std::vector<int> kVariogramSizes = {8000, 16000};
const std::vector<int> kKrigingSizes = {2000, 4000, 8000};
// The library's routine simulates one field per call; the API and the
// peers kRealisations fields from one factorisation.
const std::vector<int> kSimulationSizes = {2000, 4000};
const std::vector<int> kApiSimulationSizes = {2000, 4000, 8000};
constexpr int kRealisations = 16;
// Local kriging: these many data to a kLocalSide^2 grid over the square,
// kLocalNmax neighbours; every kLocalEvery-th cell's answer is checked.
const std::vector<int> kLocalSizes = {10000, 100000};
constexpr int kLocalSide = 1000;
constexpr int kLocalNmax = 30;
constexpr int kLocalEvery = 101;
// Leave-one-out cross-validation of kCvSize data, global and with
// kLocalNmax neighbours.
constexpr int kCvSize = 2000;
const double kCutoff = std::sqrt(2.0) * tesk_bench::kSide / 3.0;
const float kLagSize = static_cast<float>(kCutoff / kLags);
const float kAzimuths[] = {0.0f, 45.0f, 90.0f, 135.0f};

std::string work;
int threads = 1;

std::string path(const std::string &name) { return work + "/" + name; }

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median of `repeats` timings of f (fewer when one run is long): CPU time
// on one thread, where the machine's other work matters less, else
// elapsed time.
template <class F>
double seconds(F &&f, int repeats = 3) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    f();
    t.push_back(threads == 1 ? cpu_seconds() - cpu_start
                             : std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
    if (t.back() > 20.0) break;
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Times f as seconds() does and prints its time and the process's peak
// resident memory while it ran (inputs already made included).
template <class F>
void measure(const char *who, const char *task, int n, F &&f) {
  tesk_bench::reset_peak_rss();
  const double s = seconds(f);
  const double mb = tesk_bench::peak_rss_since_reset_mb();
  std::printf("%s,%s,%d,%d,%.6g\npeak,%s,%s,%d,%d,%.1f\n", who, task, n,
              threads, s, who, task, n, threads, mb);
  std::fflush(stdout);
}

void write_points(const std::string &name, const Survey &s) {
  std::ofstream out(path(name));
  out << "x,y,z\n";
  char line[128];
  for (int i = 0; i < s.n(); ++i) {
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", s.x[i], s.y[i],
                  s.z[i]);
    out << line;
  }
}

// The variogram's inputs are 4-byte numbers: everyone gets those values.
Survey as_floats(Survey s) {
  for (double *v : {s.x.data(), s.y.data(), s.z.data()})
    for (int i = 0; i < s.n(); ++i) v[i] = static_cast<float>(v[i]);
  return s;
}

Survey simulation_points(int n) {
  Survey s = tesk_bench::survey(n, 3);
  tesk_bench::Random rng(17);
  for (double &z : s.z) z = rng.normal();
  return s;
}

void write_inputs() {
  std::ofstream settings(path("settings.csv"));
  settings << "name,value\n";
  char line[128];
  std::snprintf(line, sizeof line, "lag_size,%.17g\nn_lags,%d\nrange,%.17g\n",
                static_cast<double>(kLagSize), kLags, tesk_bench::kRange);
  settings << line;
  std::snprintf(line, sizeof line,
                "local_side,%d\nlocal_step,%.17g\nlocal_nmax,%d\nlocal_every,%d\n",
                kLocalSide, tesk_bench::kSide / kLocalSide, kLocalNmax,
                kLocalEvery);
  settings << line;
  std::snprintf(line, sizeof line, "cv_n,%d\ncv_nmax,%d\ncv_refits,%d\n",
                kCvSize, kLocalNmax, 20);
  settings << line;
  write_points("cv_" + std::to_string(kCvSize) + ".csv",
               tesk_bench::survey(kCvSize, 31));
  for (int n : kLocalSizes)
    write_points("lk_" + std::to_string(n) + ".csv", tesk_bench::survey(n, 21));
  for (int n : kVariogramSizes)
    write_points("vg_" + std::to_string(n) + ".csv",
                 as_floats(tesk_bench::survey(n)));
  for (int n : kKrigingSizes)
    write_points("kr_" + std::to_string(n) + ".csv", tesk_bench::survey(n));
  write_points("kr_new.csv", tesk_bench::grid(kNewSide));
  for (int n : kApiSimulationSizes)
    write_points("sim_" + std::to_string(n) + ".csv", simulation_points(n));
  std::snprintf(line, sizeof line, "realisations,%d\n", kRealisations);
  settings << line;
}

// ---- the library's routines --------------------------------------------

struct VariogramOut {
  std::vector<double> np, dist, gamma;
};

VariogramOut library_variogram(const Survey &s) {
  const int n = s.n(), ndirs = 4, nvgrams = 1, nlags = kLags, robust = 0,
            one = 1, type = 1;
  std::vector<float> x(s.x.begin(), s.x.end()), y(s.y.begin(), s.y.end()),
      z(s.z.begin(), s.z.end());
  const float trimlow = -1e30f, trimhigh = 1e30f, lagsize = kLagSize;
  float lagtol = 0.0f;
  std::vector<float> angtol(ndirs, 22.5f), bandwidth(ndirs, 1e30f),
      dircos(ndirs), dirsin(ndirs), tolcos(ndirs);
  const size_t block = static_cast<size_t>(nlags + 2) * ndirs;
  VariogramOut o;
  std::vector<double> tm(block), hm(block), tv(block), hv(block);
  o.np.resize(block);
  o.dist.resize(block);
  o.gamma.resize(block);
  kvvariogrm_(&n, x.data(), y.data(), z.data(), &trimlow, &trimhigh, &nlags,
              &lagsize, &lagtol, &ndirs, kAzimuths, angtol.data(),
              bandwidth.data(), &nvgrams, &one, &one, &type, o.np.data(),
              o.dist.data(), o.gamma.data(), tm.data(), hm.data(), tv.data(),
              hv.data(), dircos.data(), dirsin.data(), tolcos.data(), &robust);
  return o;
}

// Lags 0 .. n_lags of each direction (class 0, the zero lag, left out).
void write_variogram(const std::string &name, const VariogramOut &o) {
  std::ofstream out(path(name));
  out << "azimuth,lag,np,dist,gamma\n";
  char line[160];
  for (int d = 0; d < 4; ++d)
    for (int l = 1; l < kLags + 2; ++l) {
      const size_t e = static_cast<size_t>(d) * (kLags + 2) + l;
      std::snprintf(line, sizeof line, "%g,%d,%.17g,%.17g,%.17g\n",
                    kAzimuths[d], l - 1, o.np[e], o.dist[e], o.gamma[e]);
      out << line;
    }
}

void write_columns(const std::string &name, const char *header,
                   const std::vector<double> &a,
                   const std::vector<double> *b = nullptr) {
  std::ofstream out(path(name));
  out << header << "\n";
  char line[96];
  for (size_t i = 0; i < a.size(); ++i) {
    if (b)
      std::snprintf(line, sizeof line, "%.17g,%.17g\n", a[i], (*b)[i]);
    else
      std::snprintf(line, sizeof line, "%.17g\n", a[i]);
    out << line;
  }
}

bool completed(const tesk_host::Report &r) {
  if (r.ending == tesk_host::Ending::completed) return true;
  std::fprintf(stderr, "library call ended: %s\n",
               tesk_host::ending_name(r.ending));
  return false;
}

void run_library() {
  const std::string t = "_t" + std::to_string(threads);
  for (int n : kVariogramSizes) {
    const Survey s = as_floats(tesk_bench::survey(n));
    VariogramOut o;
    measure("tesk", "variogram", n, [&] { o = library_variogram(s); });
    write_variogram("tesk_vg_" + std::to_string(n) + t + ".csv", o);
  }
  const Survey at = tesk_bench::grid(kNewSide);
  for (int n : kKrigingSizes) {
    const Survey s = tesk_bench::survey(n);
    std::vector<double> pred, se;
    bool ok = true;
    measure("tesk", "kriging", n, [&] {
      tesk_bench::KrigingArrays k(n, 3);
      ok = k.fit(s).empty() && k.predict(at, pred, se).empty();
    });
    if (ok)
      write_columns("tesk_kr_" + std::to_string(n) + t + ".csv", "pred,se",
                    pred, &se);
  }
  const std::vector<double> covtab = tesk_bench::exponential_table();
  const int ntab = static_cast<int>(covtab.size());
  for (int n : kSimulationSizes) {
    const Survey s = simulation_points(n);
    std::vector<double> z;
    bool ok = true;
    measure("tesk", "simulation-1", n, [&] {
      z = s.z;
      auto call = [&] {
        KV_rfsim(s.x.data(), s.y.data(), z.data(), &n, covtab.data(), &ntab);
      };
      ok = completed(tesk_host::run(call));
    });
    if (ok)
      write_columns("tesk_sim_" + std::to_string(n) + t + ".csv", "value", z);
  }
}

// ---- the C++ API ---------------------------------------------------------

#ifdef TESK_SIDE_BY_SIDE_API
using tesk_bench::exponential_model;

void run_local();
void run_cv();

void run_api() {
  const std::string t = "_t" + std::to_string(threads);
  const unsigned api_threads = threads == 1 ? 1u : 0u;
  for (int n : kVariogramSizes) {
    const Survey s = as_floats(tesk_bench::survey(n));
    const tesk::Sample sample = tesk::make_sample(tesk::Points{s.x, s.y}, s.z);
    tesk::VariogramOptions o;
    o.lag_size = kLagSize;
    o.n_lags = kLags;
    o.directions.clear();
    for (float az : kAzimuths)
      o.directions.push_back(tesk::Direction{az, 22.5, tesk::unlimited});
    o.threads = api_threads;
    tesk::ExperimentalVariogram v;
    measure("api", "variogram", n, [&] {
      v = tesk::experimental_variogram(sample, tesk::Estimator::semivariogram,
                                       o);
    });
    VariogramOut out{v.npairs, v.dist, v.gamma};
    write_variogram("api_vg_" + std::to_string(n) + t + ".csv", out);
  }
  const Survey at = tesk_bench::grid(kNewSide);
  tesk::CovarianceTable table;
  table.values = tesk_bench::exponential_table();
  for (int n : kKrigingSizes) {
    const Survey s = tesk_bench::survey(n);
    tesk::Prediction p;
    measure("api", "kriging", n, [&] {
      const tesk::KrigingFit fit({{s.x, s.y}, s.z}, exponential_model(),
                                 tesk::Trend::degree(1), table);
      tesk::PredictOptions po;
      po.threads = api_threads;
      p = fit.predict({at.x, at.y}, po);
    });
    write_columns("api_kr_" + std::to_string(n) + t + ".csv", "pred,se", p.pred,
                  &p.se);
  }
  run_local();
  run_cv();
  for (int n : kApiSimulationSizes) {
    const Survey s = simulation_points(n);
    tesk::SimulationOptions o;
    o.seed = 5;
    o.realisations = kRealisations;
    o.threads = api_threads;
    tesk::Realisations r;
    measure("api", "simulation", n, [&] {
      r = tesk::simulate({s.x, s.y}, exponential_model(), o);
    });
    const std::vector<double> first(r.realisation(0).begin(),
                                    r.realisation(0).end());
    // The deviates it used, for the peers to form L z from.
    tesk::NormalGenerator g(o.seed, 0);
    std::vector<double> z(n);
    g.fill(z);
    write_columns("api_sim_" + std::to_string(n) + t + ".csv", "z,value", z,
                  &first);
  }
}

// Local kriging of the grid from each size of data.
void run_local() {
  const std::string t = "_t" + std::to_string(threads);
  const unsigned api_threads = threads == 1 ? 1u : 0u;
  const double step = tesk_bench::kSide / kLocalSide;
  const tesk::Grid grid{step / 2, step / 2, step,
                        step,     kLocalSide, kLocalSide};
  for (int n : kLocalSizes) {
    const Survey s = tesk_bench::survey(n, 21);
    tesk::Neighbourhood hood;
    hood.nmax = kLocalNmax;
    tesk::Prediction p;
    // A table finer than the default 1e-6 of the sill: a neighbourhood's
    // local trend can turn that into 4e-4 in a prediction (its standard
    // error, minimal at the weights, moves far less).
    tesk::KrigingOptions ko;
    ko.table.relative_error = 1e-9;
    measure("api", "local", n, [&] {
      const tesk::LocalKriging local({{s.x, s.y}, s.z}, exponential_model(),
                                     tesk::Trend::degree(1), hood, ko);
      tesk::PredictOptions po;
      po.threads = api_threads;
      p = local.predict(grid, po);
    });
    // Each checked cell with the relative gap between its kLocalNmax-th
    // and next nearest datum (by brute force): where that is a near tie a
    // peer may take the other one.
    std::ofstream out(path("api_lk_" + std::to_string(n) + t + ".csv"));
    out << "cell,pred,se,gap\n";
    char line[128];
    std::vector<double> d2(s.x.size());
    for (std::size_t i = 0; i < p.pred.size(); i += kLocalEvery) {
      const double cx = grid.x0 + static_cast<double>(i % grid.nx) * step;
      const double cy = grid.y0 + static_cast<double>(i / grid.nx) * step;
      for (std::size_t k = 0; k < d2.size(); ++k)
        d2[k] = (s.x[k] - cx) * (s.x[k] - cx) + (s.y[k] - cy) * (s.y[k] - cy);
      std::nth_element(d2.begin(), d2.begin() + kLocalNmax - 1, d2.end());
      const double last = std::sqrt(d2[kLocalNmax - 1]);
      const double next =
          std::sqrt(*std::min_element(d2.begin() + kLocalNmax, d2.end()));
      std::snprintf(line, sizeof line, "%zu,%.17g,%.17g,%.3g\n", i + 1,
                    p.pred[i], p.se[i], (next - last) / last);
      out << line;
    }
  }
}

// Leave-one-out cross-validation, global ("loo") and local ("loo-local"),
// with the default table, as the command and the R package have it.
void run_cv() {
  const std::string t = "_t" + std::to_string(threads);
  const Survey s = tesk_bench::survey(kCvSize, 31);
  for (const bool local : {false, true}) {
    tesk::CrossValidationOptions o;
    o.threads = threads == 1 ? 1u : 0u;
    if (local) {
      tesk::Neighbourhood hood;
      hood.nmax = kLocalNmax;
      o.neighbourhood = hood;
    }
    const char *task = local ? "loo-local" : "loo";
    tesk::CrossValidation cv;
    measure("api", task, kCvSize, [&] {
      cv = tesk::cross_validate({{s.x, s.y}, s.z}, exponential_model(),
                                tesk::Trend::degree(1), o);
    });
    // With each datum, the relative gap between its kLocalNmax-th and next
    // nearest other datum, as for local kriging.
    std::ofstream out(path(std::string("api_") + task + t + ".csv"));
    out << "pred,se,gap\n";
    char line[128];
    std::vector<double> d2;
    for (int i = 0; i < s.n(); ++i) {
      d2.clear();
      for (int k = 0; k < s.n(); ++k)
        if (k != i)
          d2.push_back((s.x[k] - s.x[i]) * (s.x[k] - s.x[i]) +
                       (s.y[k] - s.y[i]) * (s.y[k] - s.y[i]));
      std::nth_element(d2.begin(), d2.begin() + kLocalNmax - 1, d2.end());
      const double last = std::sqrt(d2[kLocalNmax - 1]);
      const double next =
          std::sqrt(*std::min_element(d2.begin() + kLocalNmax, d2.end()));
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.3g\n", cv.pred[i],
                    cv.se[i], (next - last) / last);
      out << line;
    }
  }
}
#endif

}  // namespace

int main(int argc, char **argv) {
  const std::string only = argc == 4 ? argv[3] : "";
  if (argc != 3 && only != "local" && only != "cv") {
    std::fprintf(stderr,
                 "usage: %s WORK THREADS (1, or 0 for all cores) [local|cv]\n",
                 argv[0]);
    return 2;
  }
  work = argv[1];
  threads = std::atoi(argv[2]);
  fs::create_directories(work);
  if (!fs::exists(path("settings.csv"))) write_inputs();
#ifdef TESK_SIDE_BY_SIDE_API
  if (only == "local") {
    run_local();
    return 0;
  }
  if (only == "cv") {
    run_cv();
    return 0;
  }
#endif
  run_library();
#ifdef TESK_SIDE_BY_SIDE_API
  run_api();
#endif
  return 0;
}
