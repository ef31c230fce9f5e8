// The benchmarks' covariance model for the C++ API: the exponential model,
// sill 1 and range kRange, that the library's benchmarks tabulate.
#ifndef TESK_BENCH_API_MODEL_HPP
#define TESK_BENCH_API_MODEL_HPP

#include "bench_inputs.hpp"
#include "tesk/tesk.hpp"

namespace tesk_bench {

inline tesk::Model exponential_model() {
  tesk::Model m;
  tesk::Structure e;
  e.type = tesk::StructureType::exponential;
  e.psill = 1.0;
  e.range = kRange;
  m.structures.push_back(e);
  return m;
}

}  // namespace tesk_bench

#endif  // TESK_BENCH_API_MODEL_HPP
