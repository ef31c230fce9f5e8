// Substitute host: the three services the library resolves from the process
// that loads it (S_alloc, xerror_, xerbla_), and a guard that runs one call
// into the library the way a statistical host does.
//
// A level-2 xerror_ report, an xerbla_ report and a storage shortage abandon
// the call: control jumps back to the guard with longjmp and the routine
// does not continue. Storage from S_alloc is zero-filled and reclaimed when
// the guarded call ends, however it ends. A policy can make xerror_ and
// xerbla_ return instead, to see what a routine does when a hook hands
// control back.
//
// The guarded function is left by longjmp: it must hold no object with a
// destructor (keep such objects in the caller of run()).
#ifndef TESK_HOST_H
#define TESK_HOST_H

#include <cstddef>

namespace tesk_host {

enum class Ending {
  completed,  // the call returned normally
  xerror,     // abandoned by a fatal xerror_ report
  xerbla,     // abandoned by an xerbla_ report
  storage,    // abandoned because S_alloc could not supply storage
};

struct Policy {
  bool xerror_returns = false;  // level-2 xerror_ records and returns
  bool xerbla_returns = false;  // xerbla_ records and returns
};

// What happened during one guarded call. The first report of each kind is
// kept; the counters count all of them.
struct Report {
  Ending ending = Ending::completed;
  int xerror_calls = 0;
  char message[128] = {};         // first xerror_ message, NUL-terminated
  int message_length = 0;         // the length argument it came with
  std::size_t message_chars = 0;  // the hidden length of the characters
  int number = 0;                 // its error number
  int level = 0;                  // its level
  int xerbla_calls = 0;
  char routine[16] = {};          // first xerbla_ routine name, blanks kept
  std::size_t routine_chars = 0;  // the hidden length of the name
  int position = 0;               // its argument position
  int alloc_calls = 0;            // S_alloc calls
  std::size_t alloc_bytes = 0;
};

using Call = void (*)(void *context);

// Runs call(context) as one call into the library.
Report run(Call call, void *context, Policy policy = {});

// Runs f() as one call into the library; f is invoked through a trampoline,
// so its closure lives in the caller's frame and survives an abandon.
template <class F>
Report run(F &f, Policy policy = {}) {
  return run([](void *p) { (*static_cast<F *>(p))(); }, &f, policy);
}

// How a call ended, in words, for people.
const char *ending_name(Ending ending);

// Whether this thread is inside a guarded call. A process that is also
// hosted by another environment (R) asks it to route the library's
// service calls: inside a guard to this host, outside to the other one.
bool inside_guard() noexcept;

}  // namespace tesk_host

#endif  // TESK_HOST_H
