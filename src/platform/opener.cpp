/*
 * Hands a path to xdg-open, either without waiting or with a bounded wait for its exit status.
 * Both ways first make the path absolute, and a failure there ends the call before any process
 * starts. The waiting one spawns the child itself and polls it; once the deadline passes, a
 * detached thread takes over the duty of collecting it.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"

extern char** environ;

namespace vessa::platform {
namespace {
core::Result<std::string> absolute_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return core::fail(ec.message());
  return absolute.string();
}

// The thread outlives the caller's frame, so it takes the pid by value. A wait interrupted by a
// signal is repeated; another error ends the loop.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread for the reaper: the child still runs; it stays a zombie until we exit.
  }
}
}  // namespace

core::Status open_with_default_application(const std::filesystem::path& path) {
  auto absolute = absolute_text(path);
  if (!absolute) return core::fail(absolute.error());
  return core::process::spawn_detached({"xdg-open", *absolute});
}

core::Result<std::optional<int>> open_and_wait(const std::filesystem::path& path, std::chrono::milliseconds longest) {
  auto absolute = absolute_text(path);
  if (!absolute) return core::fail(absolute.error());
  auto program = core::process::find_on_path("xdg-open");
  if (!program) return core::fail(core::files::os_error_text(ENOENT));

  // Our signal mask and handlers stay ours; standard input is the null device, the other two are
  // ours, as `open` on macOS has them. Its own session, so that our terminal's signals pass it by.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<std::string> args{"xdg-open", *absolute};
  // posix_spawn wants a null-terminated array of mutable pointers. These point into `args`, which
  // must stay unchanged until the call returns.
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return core::fail(core::files::os_error_text(rc));

  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // Any other error, such as ECHILD, means the status cannot be learned; it is reported as -1,
    // like a death by signal.
    if (done < 0 && errno != EINTR) return std::optional<int>(-1);
    // Tested after the poll, so even a zero `longest` looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap_in_background(pid);
  return std::optional<int>{};
}

}  // namespace vessa::platform
