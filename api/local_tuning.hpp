// Internal: how local kriging splits and orders its work, and how many
// fitted neighbour systems each piece of work keeps. Results do not depend
// on these; tests vary them to show it.
#ifndef TESK_API_LOCAL_TUNING_HPP
#define TESK_API_LOCAL_TUNING_HPP

#include <cstddef>

namespace tesk::detail {

struct LocalTuning {
  // Locations per chunk of parallel work, consecutive along the visiting
  // order: at least this many, and with chunks_per_thread > 0 as many as
  // give each thread that many chunks of a run, up to longest_chunk.
  std::size_t locations_per_chunk = 1024;
  std::size_t chunks_per_thread = 8;
  std::size_t longest_chunk = std::size_t{1} << 15;
  // Most fitted systems a chunk keeps (0 keeps none: every location is
  // fitted afresh), bounded further by kept_bytes.
  std::size_t kept_systems = 256;
  std::size_t kept_bytes = std::size_t{4} << 20;
  // Visit the locations along a Hilbert curve over their bounding box
  // (else in their given order).
  bool hilbert_order = true;
  // Find neighbours in buckets of the data first, the k-d tree deciding
  // where the buckets cannot (else the tree alone).
  bool bucket_search = true;
};

// The tuning every LocalKriging run reads; the default unless a test set
// another. Not synchronised: set it only while no local kriging runs.
LocalTuning &local_tuning() noexcept;

}  // namespace tesk::detail

#endif  // TESK_API_LOCAL_TUNING_HPP
