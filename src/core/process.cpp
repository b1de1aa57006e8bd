/*
 * Starts child programs with posix_spawn and connects them through pipes. A blocking run feeds
 * input, collects both output streams under an optional time limit and reaps the child; a detached
 * start leaves reaping to a background thread; a piped start hands the pid and the parent's pipe
 * ends to the caller. All three build on SpawnSetup, so the child does not inherit this thread's
 * signal state. Pipe ends are close-on-exec and owned by UniqueFd, which matters because a
 * leftover write end would keep a reader from ever seeing end of file. Failures to start come back
 * as system error texts.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/files.hpp"

extern char** environ;

namespace vessa::core::process {

namespace {

// The regular-file test is needed because a searchable directory also passes X_OK; stat follows
// symbolic links, so a link to a program counts.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name containing a slash bypasses the search and is tested as given; otherwise the first folder
// holding an executable file of that name wins.
std::optional<std::filesystem::path> find_in(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path direct(program);
    if (is_executable_file(direct)) return direct;
    return std::nullopt;
  }
  std::size_t start = 0;
  // With <= a trailing colon still yields its empty last entry: for "/a:" (size 3) the first round
  // sets start to 3, the second reads an empty folder, then start becomes 4 and the loop ends.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view folder = search_path.substr(start, end - start);
    // By PATH convention an empty entry means the current directory.
    std::filesystem::path candidate = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
    candidate /= program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The fallback applies only when PATH is unset; an empty PATH stays empty.
std::string env_path() {
  const char* path = std::getenv("PATH");
  return path ? std::string(path) : std::string("/usr/local/bin:/usr/bin:/bin");
}

// The parent's environment with `set_env` added or replacing entries of the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set_env) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set_env) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : set_env) entries.push_back(key + "=" + value);
  return entries;
}

// Builds the null-terminated array posix_spawn expects. The pointers lead into the strings
// themselves, so items must stay alive and unchanged until the spawn call returns.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Both ends close with the pipe, so that every early return closes them; an end handed on is moved out.
struct Pipe {
  files::UniqueFd read;
  files::UniqueFd write;
  bool open() {
    int fd[2];
    // O_CLOEXEC is set atomically with creation, so a child spawned by another thread cannot
    // inherit these ends. The dup2 actions clear the flag on the copies at 0, 1 and 2.
    if (::pipe2(fd, O_CLOEXEC) != 0) return false;
    read.reset(fd[0]);
    write.reset(fd[1]);
    return true;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  // The child starts with no blocked signals and default handlers, whatever this thread has set.
  void reset_signals(short extra_flags) {
    // Blocked and ignored signals both survive exec, hence the two resets. Extra flags must be
    // passed in here because setflags replaces the whole set.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &empty);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Writes to a pipe whose reader has gone away must fail with EPIPE rather than kill the program, without
// changing the process-wide SIGPIPE handling that other code may rely on.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread alone is
  // enough.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  // Saved because the signal calls below may overwrite errno, which callers inspect after a failed
  // write.
  int error = errno;
  // The failed write left a SIGPIPE pending; it is consumed with a zero timeout, since restoring
  // the old mask would otherwise deliver it.
  if (n < 0 && error == EPIPE) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view program) { return find_in(program, env_path()); }

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return fail(files::os_error_text(ENOENT));
  std::string search_path = env_path();
  // The program is looked up on the PATH the child will receive; the last such entry wins.
  for (const auto& [key, value] : options.set_env) {
    if (key == "PATH") search_path = value;
  }
  auto program = find_in(argv[0], search_path);
  if (!program) return fail(files::os_error_text(ENOENT));

  Pipe in, out, err;
  if ((options.stdin_data && !in.open()) || !out.open() || !err.open()) return fail(files::os_error_text(errno));

  SpawnSetup setup;
  // With a time limit the child leads its own process group, so whatever it started dies with it.
  setup.reset_signals(options.timeout ? POSIX_SPAWN_SETPGROUP : 0);
  // Group 0 means a new group whose id is the child's pid, which the kill(-pid) below relies on.
  if (options.timeout) ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (options.stdin_data) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  std::vector<std::string> args(argv);
  auto arg_ptrs = pointers(args);
  auto env = child_environment(options.set_env);
  auto env_ptrs = pointers(env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, arg_ptrs.data(), env_ptrs.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(files::os_error_text(rc));

  // The parent must drop its copies of the child's ends: while it held the write ends, the reads
  // below would never reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  std::string_view pending;
  if (options.stdin_data) {
    // The pipe is made non-blocking so that large input cannot stall the parent while the child
    // waits for its own full output pipe to be drained.
    pending = *options.stdin_data;
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    if (pending.empty()) in.write.reset();
  }

  Output result;
  const bool limited = options.timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
  char buffer[65536];
  // Only the outputs keep the loop alive; input still unsent when both have closed is dropped.
  while (out.read || err.read) {
    pollfd fds[3];
    int count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out.read) { out_slot = count; fds[count++] = {out.read.get(), POLLIN, 0}; }
    if (err.read) { err_slot = count; fds[count++] = {err.read.get(), POLLIN, 0}; }
    if (in.write) { in_slot = count; fds[count++] = {in.write.get(), POLLOUT, 0}; }
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cast truncates, so one is added: 7.6 ms left becomes 7 and waits 8, instead of waking
      // just before the deadline. The cap keeps the value within int, and a longer wait simply
      // goes round again.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, including an error or hangup: the write then fails and closes the pipe.
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t n = write_no_sigpipe(in.write.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that stops reading simply gets no more input.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.write.reset();
    }
    // Reads at most one buffer per round, so neither stream starves the other. A hangup also leads
    // here, and the pipe closes only once read returns 0 or a lasting error.
    auto drain = [&](int slot, Pipe& pipe, std::string& sink) {
      if (slot < 0 || !fds[slot].revents) return;
      ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer);
      if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) pipe.read.reset();
    };
    drain(out_slot, out, result.out);
    drain(err_slot, err, result.err);
  }
  // A child still waiting for input now sees end of file, so the waits below can finish.
  in.write.reset();

  int status = 0;
  bool reaped = false;
  // A child may close its output and keep running; the time limit still holds.
  while (limited && !result.timed_out && !reaped) {
    // waitpid has no timeout, so it is polled with WNOHANG; 0 means the child is still running.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      reaped = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The child has not been reaped when timed_out is set, so its pid cannot have been reused.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Success means only that the child started; its exit status is discarded. Standard output and
// error stay shared with this process.
Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(files::os_error_text(ENOENT));
  auto program = find_on_path(argv[0]);
  if (!program) return fail(files::os_error_text(ENOENT));

  SpawnSetup setup;
  // Its own session: the child outlives us and never receives our terminal's signals.
  setup.reset_signals(POSIX_SPAWN_SETSID);
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> args(argv);
  auto arg_ptrs = pointers(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, arg_ptrs.data(), environ);
  if (rc != 0) return fail(files::os_error_text(rc));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread for the reaper: the child still runs; it stays a zombie until we exit.
  }
  return {};
}

// Takes argv[0] as a path, without a PATH search. The caller has to reap the child, whose pid is
// also its process group id.
Result<PipedChild> start_piped(const std::vector<std::string>& argv, bool with_stdin) {
  if (argv.empty() || argv[0].empty()) return fail(files::os_error_text(ENOENT));
  Pipe in, out, err;
  if ((with_stdin && !in.open()) || !out.open() || !err.open()) return fail(files::os_error_text(errno));
  SpawnSetup setup;
  setup.reset_signals(POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (with_stdin) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  std::vector<std::string> args(argv);
  auto arg_ptrs = pointers(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, arg_ptrs.data(), environ);
  if (rc != 0) return fail(files::os_error_text(rc));
  PipedChild child;
  child.pid = pid;
  // Moved ends outlive this call; the child's ends close with the Pipe objects on return, letting
  // the caller see end of file.
  if (with_stdin) child.in = std::move(in.write);
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  return child;
}

long write_without_sigpipe(int fd, const char* data, std::size_t size) { return write_no_sigpipe(fd, data, size); }

}  // namespace vessa::core::process
