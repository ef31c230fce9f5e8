// The C++ API's side of bench/python/global_kriging.py: global kriging
// (fit, then predictions with standard errors) and joint simulation through
// the API on inputs the script wrote, timed, answers written back.
//
//     tesk_bench_global WORK N THREADS REALISATIONS
//
// Reads WORK/data_N.f64 (x, y, z interleaved), WORK/new.f64 (x, y) and
// WORK/sim_N.f64 (x, y); writes WORK/api_kr_N.f64 (pred, se interleaved)
// and WORK/api_sim_N.f64 (the deviates of every realisation, then every
// realisation: the peer forms L Z from the same deviates). Prints
// "api,fit|predict|kriging|simulation,N,THREADS,SECONDS" lines.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tesk/tesk.hpp"

namespace {

std::vector<double> read(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<double> v(static_cast<std::size_t>(in.tellg()) / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(double)));
  return v;
}

void write(const std::string &path, const std::vector<double> &v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(double)));
}

tesk::Points points_of(const std::vector<double> &v, std::size_t stride) {
  tesk::Points p;
  for (std::size_t i = 0; i + stride <= v.size(); i += stride) {
    p.x.push_back(v[i]);
    p.y.push_back(v[i + 1]);
  }
  return p;
}

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Exponential covariance, sill 1, range 10, table step 0.002 to the
// diagonal of a 100 x 100 square (linear between steps: within 5e-9 of
// the model, so that n = 8,000 agrees with NumPy's exact covariances).
tesk::CovarianceTable table() {
  tesk::CovarianceTable t;
  t.values.push_back(0.002);
  for (int k = 0; k < 75002; ++k)
    t.values.push_back(std::exp(-(k * 0.002) / 10.0));
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WORK N THREADS REALISATIONS\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1], n = argv[2];
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
  const std::size_t realisations = std::strtoul(argv[4], nullptr, 10);
  const tesk::Model model = tesk::parse_model("1 Exp(10)");

  const std::vector<double> data = read(work + "/data_" + n + ".f64");
  const tesk::Points points = points_of(data, 3);
  std::vector<double> z;
  for (std::size_t i = 2; i < data.size(); i += 3) z.push_back(data[i]);
  const tesk::Points at = points_of(read(work + "/new.f64"), 2);
  tesk::RunOptions run;
  run.threads = threads;
  tesk::PredictOptions po;
  po.threads = threads;

  double t0 = now();
  const tesk::KrigingFit fit({points, z}, model, tesk::Trend::degree(1),
                             table(), run);
  double t1 = now();
  const tesk::Prediction p = fit.predict(at, po);
  double t2 = now();
  std::printf("api,fit,%s,%u,%.6g\napi,predict,%s,%u,%.6g\napi,kriging,%s,%u,%.6g\n",
              n.c_str(), threads, t1 - t0, n.c_str(), threads, t2 - t1,
              n.c_str(), threads, t2 - t0);
  std::vector<double> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    out.push_back(p.pred[i]);
    out.push_back(p.se[i]);
  }
  write(work + "/api_kr_" + n + ".f64", out);

  const tesk::Points sim = points_of(read(work + "/sim_" + n + ".f64"), 2);
  tesk::SimulationOptions so;
  so.threads = threads;
  so.seed = 5;
  so.realisations = realisations;
  so.table.relative_error = 1e-9;
  t0 = now();
  const tesk::Realisations r = tesk::simulate(sim, model, so);
  t1 = now();
  std::printf("api,simulation,%s,%u,%.6g\n", n.c_str(), threads, t1 - t0);
  std::fflush(stdout);
  std::vector<double> fields;
  for (std::size_t k = 0; k < realisations; ++k) {
    std::vector<double> d(sim.size());
    tesk::NormalGenerator(so.seed, k).fill(d);
    fields.insert(fields.end(), d.begin(), d.end());
  }
  fields.insert(fields.end(), r.values.begin(), r.values.end());
  write(work + "/api_sim_" + n + ".f64", fields);
  return 0;
}
