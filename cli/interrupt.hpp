// How the command ends when it cannot finish: interrupts (SIGINT, SIGTERM),
// fatal errors inside a C library, and a last-resort terminate handler.
// Every temporary file the command makes is registered here, so that each
// of these ways out removes them.
#ifndef TESK_CLI_INTERRUPT_HPP
#define TESK_CLI_INTERRUPT_HPP

#include <string>

#include "tesk/common.hpp"

namespace tesk::cli {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and the terminate
// handler, and ignores SIGPIPE (a failed write is reported as such).
// A signal sets a flag that the work polls between chunks (check_interrupt,
// stop_requested); if the work has not stopped `grace_seconds` after the
// signal (a long call that does not poll), the temporaries are removed and
// the process ends with 128 + the signal's number. Call once, first thing
// in main.
void install_interrupt_handling(double grace_seconds = 2.0);

// The signal that asked the command to stop (SIGINT, SIGTERM or SIGHUP), 0
// if none, and its name.
int interrupt_signal() noexcept;
const char *signal_name(int signal) noexcept;

// Throws tesk::Interrupted when a signal has asked the command to stop.
void check_interrupt();

// For RunOptions::stop of the API: true once a signal has arrived.
StopRequested stop_requested();

// Temporary files: registered when made, forgotten when renamed into place
// or removed. rename_registered renames under the registry's lock, so that a
// timed-out interrupt never removes a half-renamed file. Returns the errno of
// rename (0 on success).
void register_temporary(const std::string &path);
void forget_temporary(const std::string &path);
int rename_registered(const std::string &temporary, const std::string &target);

// Removes every registered temporary file, prints "tesk: MESSAGE" on
// standard error and ends the process with `status` at once. For the fatal
// paths that cannot unwind (a C library's exit handler, terminate).
[[noreturn]] void abandon(const char *message, int status) noexcept;

}  // namespace tesk::cli

#endif  // TESK_CLI_INTERRUPT_HPP
