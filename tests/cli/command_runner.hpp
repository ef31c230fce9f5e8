// Runs the built tesk program as a child process, for the command's tests:
// arguments, standard input and output, an optional address-space limit.
#ifndef TESK_TESTS_CLI_COMMAND_RUNNER_HPP
#define TESK_TESTS_CLI_COMMAND_RUNNER_HPP

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern "C" char **environ;

namespace tesk_test {

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Result {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

struct RunSetup {
  std::string input = "/dev/null";  // standard input
  std::string output;  // standard output; empty: captured in Result::out
  std::optional<rlim_t> address_space;  // RLIMIT_AS of the child
  std::vector<std::string> environment;  // NAME=VALUE added to the child's
};

// A started command: its process and where its output goes.
struct Running {
  pid_t pid = -1;
  std::filesystem::path out, err;
  bool captured_out = true;
};

// Starts TESK_COMMAND with `args`; standard output and error go to files in
// `capture` (a folder of the test's own, not the one checked for leftovers).
inline Running start_command(std::vector<std::string> args,
                             const std::filesystem::path &capture,
                             const RunSetup &setup = {}) {
  args.insert(args.begin(), TESK_COMMAND);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Running running;
  running.out = capture / ".stdout";
  running.err = capture / ".stderr";
  running.captured_out = setup.output.empty();
  const std::string out =
      setup.output.empty() ? running.out.string() : setup.output;
  const std::string err = running.err.string();
  std::vector<std::string> variables = setup.environment;
  for (char **e = environ; *e; ++e) variables.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls from here
    if (setup.address_space) {
      const struct rlimit limit = {*setup.address_space, *setup.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    const int in_fd = open(setup.input.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  running.pid = pid;
  return running;
}

inline Result finish_command(const Running &running) {
  Result result;
  int status = 0;
  if (running.pid > 0 && waitpid(running.pid, &status, 0) == running.pid)
    result.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (running.captured_out) {
    result.out = read_file(running.out);
    std::filesystem::remove(running.out);
  }
  result.err = read_file(running.err);
  std::filesystem::remove(running.err);
  return result;
}

inline Result run_command(const std::vector<std::string> &args,
                          const std::filesystem::path &capture,
                          const RunSetup &setup = {}) {
  return finish_command(start_command(args, capture, setup));
}

}  // namespace tesk_test

#endif  // TESK_TESTS_CLI_COMMAND_RUNNER_HPP
