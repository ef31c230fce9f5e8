#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "tesk/errors.hpp"

namespace tesk::cli {
namespace {

volatile sig_atomic_t received_signal = 0;
int wake_pipe[2] = {-1, -1};

// Recursive: abandon() may run on a thread that holds it (terminate inside
// a registry call).
std::recursive_mutex &registry_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
std::vector<std::string> &registry() {
  static std::vector<std::string> paths;
  return paths;
}

void remove_registered() noexcept {
  for (const std::string &path : registry()) unlink(path.c_str());
  registry().clear();
}

void on_signal(int signal) {
  if (received_signal == 0) received_signal = signal;
  const char byte = 1;
  const ssize_t ignored = write(wake_pipe[1], &byte, 1);
  (void)ignored;
}

// Waits for a signal, then gives the work `grace` to stop at a chunk
// boundary before ending the process itself.
void watch(double grace) {
  char byte;
  while (read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(grace));
  const int signal = received_signal;
  std::string message = std::string("interrupted (") + signal_name(signal) +
                        "): no output written";
  abandon(message.c_str(), 128 + signal);
}

[[noreturn]] void on_terminate() noexcept {
  std::string message = "internal error";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception &e) {
      message += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  message += " (please report it)";
  abandon(message.c_str(), exit_internal_error);
}

}  // namespace

const char *signal_name(int signal) noexcept {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

void install_interrupt_handling(double grace_seconds) {
  std::set_terminate(on_terminate);
  if (pipe(wake_pipe) != 0) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);  // the terminal went away
  // A reader that goes away (tesk ... | head) makes writes fail with EPIPE,
  // which the writer reports, rather than ending the process mid-file.
  signal(SIGPIPE, SIG_IGN);
  try {
    std::thread(watch, grace_seconds).detach();
  } catch (const std::system_error &) {
    // No thread to spare (a process or memory limit): signals still set
    // the flag, and the work stops at its next check.
  }
}

int interrupt_signal() noexcept { return received_signal; }

void check_interrupt() {
  if (received_signal != 0) throw tesk::Interrupted();
}

StopRequested stop_requested() {
  return [] { return received_signal != 0; };
}

void register_temporary(const std::string &path) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  registry().push_back(path);
}

void forget_temporary(const std::string &path) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  auto &paths = registry();
  for (auto it = paths.begin(); it != paths.end(); ++it)
    if (*it == path) {
      paths.erase(it);
      return;
    }
}

int rename_registered(const std::string &temporary, const std::string &target) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return errno;
  auto &paths = registry();
  for (auto it = paths.begin(); it != paths.end(); ++it)
    if (*it == temporary) {
      paths.erase(it);
      break;
    }
  return 0;
}

void abandon(const char *message, int status) noexcept {
  registry_mutex().lock();  // held until the process ends
  remove_registered();
  std::fflush(stdout);
  // On a terminal, first clear a progress bar's line.
  const std::string line = std::string(isatty(STDERR_FILENO) ? "\r\033[K" : "") +
                           "tesk: " + message + "\n";
  const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  _exit(status);
}

}  // namespace tesk::cli
