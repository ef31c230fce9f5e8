// Internal: work split into fixed chunks and run on several threads. Each
// chunk is computed the same way whatever the number of threads, so results
// do not depend on it.
#ifndef TESK_API_PARALLEL_HPP
#define TESK_API_PARALLEL_HPP

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tesk.h"
#include "tesk/common.hpp"  // Progress, StopRequested
#include "tesk/errors.hpp"  // Interrupted

namespace tesk::detail {

// 0 means every core.
inline unsigned thread_count(unsigned requested) {
  if (requested != 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// While one is alive, OpenBLAS (when it is the BLAS in the process) runs
// every routine on the calling thread. The API's own threads then do not
// multiply with OpenBLAS's, a result does not depend on how many threads
// OpenBLAS would have used (its threaded dot and triangular products round
// differently), and the library's many small level-2 calls do not pay for
// waking OpenBLAS's threads. Every call the API makes into the library
// runs under one. Found with dlsym, so any other BLAS works unchanged. The
// setting is process-wide: the first guard saves and sets it, the last one
// restores it. OpenBLAS's OpenMP build sizes each call by the calling
// thread's own OpenMP setting (omp_get_max_threads) instead, so a guard
// also sets that of its own thread to one, and every thread the API
// starts calls on_worker_thread first; otherwise a factorisation on such
// a thread would run on every core, its bits changing from run to run.
class SerialBlas {
 public:
  SerialBlas() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().get_omp != nullptr && state().set_omp != nullptr)
      saved_omp_ = state().get_omp();
    if (state().users++ == 0 && state().set != nullptr) {
      state().saved = state().get != nullptr ? state().get() : 0;
      state().set(1);
    }
    if (saved_omp_ > 0) state().set_omp(1);
  }
  ~SerialBlas() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (--state().users == 0 && state().set != nullptr && state().saved > 0)
      state().set(state().saved);
    if (saved_omp_ > 0) state().set_omp(saved_omp_);
  }
  SerialBlas(const SerialBlas &) = delete;
  SerialBlas &operator=(const SerialBlas &) = delete;

  // Called first in every thread the API starts: that thread's OpenMP
  // setting to one, for good (where OpenMP is loaded).
  static void on_worker_thread() {
    if (state().set_omp != nullptr) state().set_omp(1);
  }

 private:
  int saved_omp_ = 0;  // this thread's OpenMP setting before the guard
  struct State {
    std::mutex mutex;
    int users = 0;
    int saved = 0;
    void (*set)(int) =
        reinterpret_cast<void (*)(int)>(find("openblas_set_num_threads"));
    int (*get)() =
        reinterpret_cast<int (*)()>(find("openblas_get_num_threads"));
    void (*set_omp)(int) =
        reinterpret_cast<void (*)(int)>(find("omp_set_num_threads"));
    int (*get_omp)() =
        reinterpret_cast<int (*)()>(find("omp_get_max_threads"));
  };
  // In the process's global scope, or else among libtesk.so's own
  // dependencies (a host may have loaded it with RTLD_LOCAL).
  static void *find(const char *name) {
    if (void *p = dlsym(RTLD_DEFAULT, name)) return p;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&kvukrige_), &info) == 0 ||
        info.dli_fname == nullptr)
      return nullptr;
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void *p = dlsym(library, name);
    dlclose(library);
    return p;
  }
  static State &state() {
    static State s;
    return s;
  }
};

// Calls body(begin, end) for the chunks [0, chunk), [chunk, 2 chunk), ...
// of [0, count) on up to `threads` threads (0: all cores). With one
// thread the calling thread does the work; with more it waits for the
// workers. Either way the calling thread calls progress, if set, after
// each chunk with the number of items done, and polls stop before the
// first chunk and between chunks (every 50 ms while it waits): when stop returns true no new
// chunk is started, and Interrupted is thrown once every thread has
// stopped. The exception of the lowest failing chunk is rethrown after
// every thread has stopped. BLAS runs serially meanwhile (SerialBlas),
// whatever the number of threads, so that results are the same for every
// count.
template <class Body>
void parallel_chunks(std::size_t count, std::size_t chunk, unsigned threads,
                     Body &&body, const Progress &progress = {},
                     const StopRequested &stop = {}) {
  if (count == 0) return;
  const SerialBlas serial_blas;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (count + chunk - 1) / chunk;
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(thread_count(threads), chunks));
  const auto bounds = [&](std::size_t c) {
    return std::pair{c * chunk, std::min(count, c * chunk + chunk)};
  };
  if (stop && stop()) throw Interrupted();
  if (workers <= 1) {
    std::size_t done = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (c > 0 && stop && stop()) throw Interrupted();
      const auto [begin, end] = bounds(c);
      body(begin, end);
      done += end - begin;
      if (progress) progress(done, count);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> finished;  // sizes of chunks done, not reported
  unsigned running = workers;
  std::size_t failed_chunk = chunks;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      const std::size_t c = next.fetch_add(1);
      if (c >= chunks || failed.load()) break;
      const auto [begin, end] = bounds(c);
      try {
        body(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (c < failed_chunk) {
          failed_chunk = c;
          failure = std::current_exception();
        }
        failed.store(true);
        break;
      }
      std::lock_guard<std::mutex> lock(mutex);
      finished.push_back(end - begin);
      changed.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_one();
  };
  std::vector<std::thread> pool;
  pool.reserve(workers);
  // A thread that cannot be started (a memory or process limit) leaves the
  // work to those that could: the results do not depend on their number.
  for (unsigned t = 0; t < workers; ++t) {
    try {
      pool.emplace_back([&work] {
        SerialBlas::on_worker_thread();
        work();
      });
    } catch (const std::system_error &) {
      std::lock_guard<std::mutex> lock(mutex);
      running -= workers - t;
      break;
    }
  }
  if (pool.empty()) {  // not one: the calling thread does the work
    running = 1;
    work();
  }
  bool stopped = false;
  std::size_t done = 0;
  std::vector<std::size_t> report;
  for (bool last = false; !last;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return running == 0 || !finished.empty(); });
      report.swap(finished);
      last = running == 0;
    }
    try {  // a throwing callback must not leave the workers unjoined
      for (std::size_t size : report) {
        done += size;
        if (progress && !failed.load()) progress(done, count);
      }
      if (!last && !stopped && stop && stop()) {
        stopped = true;
        failed.store(true);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      failed.store(true);
    }
    report.clear();
  }
  for (std::thread &t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (stopped) throw Interrupted();
}

}  // namespace tesk::detail

#endif  // TESK_API_PARALLEL_HPP
