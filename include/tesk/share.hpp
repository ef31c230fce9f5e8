// Work shared among the processes of a distributed run (the ranks of an
// MPI job): each process computes its part of a call's fixed blocks, and a
// collective exchange that the door supplies gives every process all of
// them. The blocks and the order of every sum are those of one process, so
// the results do not depend on the number of processes.
#ifndef TESK_SHARE_HPP
#define TESK_SHARE_HPP

#include <cstddef>
#include <functional>
#include <span>

namespace tesk {

struct Share {
  unsigned part = 0;   // this process: 0 .. parts - 1
  unsigned parts = 1;  // processes; 1: all the work is done here
  // Collective, called on every process at the same point of a call with
  // the same layout: `values` holds the parts one after another, part p at
  // [begin[p], begin[p + 1]) (begin has parts + 1 entries). On entry this
  // process's part is filled, on return every part is. `failed` is true on
  // a process whose own part threw: its values are not used, and the hook
  // must then throw on every process (on the failed one the call throws
  // its own error instead). A process whose call fails before the
  // exchange (bad input, a stop) does not call it: the door must let the
  // others' all_gather learn of that failure too, as an agreement on
  // failure before each collective call does. Needed when parts > 1.
  std::function<void(std::span<double> values,
                     std::span<const std::size_t> begin, bool failed)>
      all_gather;

  // The first of `blocks` fixed blocks that part p computes: each part
  // takes a contiguous run, as equal in number as can be, in the order of
  // the parts (p = parts gives blocks).
  std::size_t first_block(std::size_t blocks, unsigned p) const noexcept {
    return parts == 0 ? 0 : blocks * p / parts;
  }
};

// Throws InvalidArgument for parts == 0, part >= parts, or parts > 1
// without all_gather.
void check_share(const Share &share);

}  // namespace tesk

#endif  // TESK_SHARE_HPP
