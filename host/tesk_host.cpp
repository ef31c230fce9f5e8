/*
 * Runs one call into the library under a guard and records in a report what the library asked of
 * its host. run() pushes a guard onto a per-thread chain; S_alloc, xerror_ and xerbla_ find it
 * through that chain, update its report and may jump back to it, abandoning the call. Either way
 * control comes back through run(), which pops the guard and then frees the storage the call
 * obtained. A service called with no guard active does not return.
 */
#include "tesk_host.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tesk.h"

namespace tesk_host {
namespace {

// Storage handed out by S_alloc: a header chaining the blocks of one guarded
// call, followed by the caller's bytes at max_align_t alignment.
struct alignas(std::max_align_t) Block {
  Block *next;
};

// Lives in run()'s frame, so pointers to it are valid only until that run() returns.
struct Guard {
  std::jmp_buf jump;
  Policy policy;
  Report *report;
  Block *blocks;
  Guard *outer;
};

// Innermost active guard of this thread, null outside run(). Being thread-local, it lets threads
// run guarded calls without sharing reports or storage.
thread_local Guard *current = nullptr;

#ifdef TESK_HOST_OUTSIDE_GUARD
// A process that embeds this host in another (R, which forbids writing to
// stderr and aborting) reports a service called outside a guard its own
// way: -DTESK_HOST_OUTSIDE_GUARD=its_function.
extern "C" [[noreturn]] void TESK_HOST_OUTSIDE_GUARD(const char *service);
#endif

[[noreturn]] void outside_guard(const char *service) {
#ifdef TESK_HOST_OUTSIDE_GUARD
  TESK_HOST_OUTSIDE_GUARD(service);
#else
  std::fprintf(stderr, "tesk host: %s called outside a guarded call\n",
               service);
  std::abort();
#endif
}

// The ending must be stored before the jump, since nothing after longjmp executes; a call that
// never gets here keeps the default, completed.
[[noreturn]] void abandon(Guard *guard, Ending ending) {
  guard->report->ending = ending;
  std::longjmp(guard->jump, 1);
}

// Reads the link before freeing the block that holds it; an empty chain is a no-op.
void release(Block *block) {
  while (block != nullptr) {
    Block *next = block->next;
    std::free(block);
    block = next;
  }
}

// The frame that longjmp returns to. Everything the services change lives
// in run()'s frame, not in this one, so nothing is indeterminate after the
// jump.
[[gnu::noinline]] void guarded_call(Guard *guard, Call call, void *context) {
  if (setjmp(guard->jump) == 0) call(context);
}

}  // namespace

Report run(Call call, void *context, Policy policy) {
  Report report;
  Guard guard;
  guard.policy = policy;
  guard.report = &report;
  guard.blocks = nullptr;
  // Runs may nest: an abandon in the inner call returns to the inner guard only, and the outer one
  // becomes current again afterwards.
  guard.outer = current;
  current = &guard;
  guarded_call(&guard, call, context);
  current = guard.outer;
  release(guard.blocks);
  return report;
}

bool inside_guard() noexcept { return current != nullptr; }

const char *ending_name(Ending ending) {
  switch (ending) {
    case Ending::completed:
      return "completed";
    case Ending::xerror:
      return "abandoned by xerror_";
    case Ending::xerbla:
      return "abandoned by xerbla_";
    case Ending::storage:
      return "abandoned: no storage";
  }
  return "unknown";
}

}  // namespace tesk_host

using tesk_host::Block;
using tesk_host::current;
using tesk_host::Ending;

extern "C" void *S_alloc(int count, int size) {
  tesk_host::Guard *guard = current;
  if (guard == nullptr) tesk_host::outside_guard("S_alloc");
  tesk_host::Report &report = *guard->report;
  ++report.alloc_calls;
  // A refused request still counts in alloc_calls but adds nothing to alloc_bytes.
  if (count < 0 || size < 0) tesk_host::abandon(guard, Ending::storage);
  std::size_t bytes = static_cast<std::size_t>(count) *
                      static_cast<std::size_t>(size);  // < 2^62, no overflow
  // The header keeps the size above zero, so a request for 0 elements also gets a real block.
  void *raw = std::calloc(1, sizeof(Block) + bytes);
  if (raw == nullptr) tesk_host::abandon(guard, Ending::storage);
  Block *block = static_cast<Block *>(raw);
  // Linked in before returning, so a later abandon still frees it.
  block->next = guard->blocks;
  guard->blocks = block;
  report.alloc_bytes += bytes;
  return block + 1;
}

extern "C" void xerror_(const char *message, const int *length,
                        const int *number, const int *level,
                        size_t message_len) {
  tesk_host::Guard *guard = current;
  if (guard == nullptr) tesk_host::outside_guard("xerror_");
  tesk_host::Report &report = *guard->report;
  if (report.xerror_calls++ == 0) {
    // Truncates to 127 characters plus the terminator; a 42-character message is kept whole with
    // the NUL at index 42.
    std::size_t kept = message_len < sizeof report.message - 1
                           ? message_len
                           : sizeof report.message - 1;
    std::memcpy(report.message, message, kept);
    report.message[kept] = '\0';
    report.message_chars = message_len;
    report.message_length = *length;
    report.number = *number;
    report.level = *level;
  }
  // Other levels are recorded and return whatever the policy.
  if (*level == 2 && !guard->policy.xerror_returns)
    tesk_host::abandon(guard, Ending::xerror);
}

extern "C" void xerbla_(const char *name, const int *position,
                        size_t name_len) {
  tesk_host::Guard *guard = current;
  if (guard == nullptr) tesk_host::outside_guard("xerbla_");
  tesk_host::Report &report = *guard->report;
  if (report.xerbla_calls++ == 0) {
    std::size_t kept = name_len < sizeof report.routine - 1
                           ? name_len
                           : sizeof report.routine - 1;
    std::memcpy(report.routine, name, kept);
    report.routine[kept] = '\0';
    report.routine_chars = name_len;
    report.position = *position;
  }
  // There is no level here, so the policy alone decides.
  if (!guard->policy.xerbla_returns) tesk_host::abandon(guard, Ending::xerbla);
}
