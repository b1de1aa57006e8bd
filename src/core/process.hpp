#pragma once
// Child processes, never through a shell.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace vessa::core::process {
struct Options {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> set_env;  // added to / replacing the parent's
  std::optional<std::string> stdin_data;
  std::optional<std::chrono::milliseconds> timeout;  // killed when exceeded
};
struct Output {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};
// argv[0] is looked up on PATH when it has no slash. Error when the program cannot be started.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});
// Starts without waiting; the child is reaped in the background so it never lingers as a zombie.
Status spawn_detached(const std::vector<std::string>& argv);
// Full path of a program on PATH, if any.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// A started child whose standard streams are pipes of the caller's (stdin only when asked for; else
// the null device). The caller reads and waits; each end closes with its guard, or earlier where the
// child must see end of input. `pid` leads its own process group, so killing -pid also stops what it
// started.
struct PipedChild {
  int pid = -1;
  files::UniqueFd in;
  files::UniqueFd out;
  files::UniqueFd err;
};
// `argv[0]` is used as a path (no PATH search). The error is the system's text.
Result<PipedChild> start_piped(const std::vector<std::string>& argv, bool with_stdin);
// write(2) that reports EPIPE instead of raising SIGPIPE, leaving the process-wide handling alone.
long write_without_sigpipe(int fd, const char* data, std::size_t size);
}  // namespace vessa::core::process
