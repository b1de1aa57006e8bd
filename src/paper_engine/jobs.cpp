#include "paper_engine/jobs.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/task_pool.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/base/settings.hpp"
#include "paper_engine/server.hpp"
#include "paper_engine/worker.hpp"

namespace vessa::paper_engine::jobs {
namespace {

namespace fs = std::filesystem;

struct Running {
  std::string id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ChildSlot> child;
};

std::mutex& running_lock() {
  static std::mutex m;
  return m;
}
std::optional<Running>& running() {
  static std::optional<Running> value;
  return value;
}

void kill_slot(ChildSlot& slot) {
  std::lock_guard guard(slot.mutex);
  if (slot.pid) ::kill(-*slot.pid, SIGKILL);
}

// Reads a stream line by line until its end; a line end and a carriage return before it are removed,
// bytes that are not UTF-8 become U+FFFD, so one bad line never stops the draining.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  template <class F>
  void each(F&& on_line) {
    char buffer[8192];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending_).substr(start, nl - start), on_line);
      }
      pending_.erase(0, start);
    }
    if (!pending_.empty()) emit(pending_, on_line);
    pending_.clear();
  }

 private:
  template <class F>
  static void emit(std::string_view line, F& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::text::is_valid_utf8(line)) {
      on_line(line);
    } else {
      on_line(core::text::lossy_utf8(line));
    }
  }
  int fd_;
  std::string pending_;
};

// What the standard-error reader has collected; shared so the reader may outlive the run.
struct ErrorLines {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<std::string> last_non_blank;
};

// The program a job runs as its worker: the one named by VESSA_PAPER_WORKER (the tests and the
// command-line runner are not the desktop program), else the worker program installed beside the
// running one, which starts without the window's libraries, else the running program itself.
fs::path worker_program() {
  if (const char* forced = std::getenv("VESSA_PAPER_WORKER"); forced && *forced) return forced;
  std::error_code ec;
  fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path beside = own.parent_path() / std::string(kWorkerProgram);
  if (own.filename() != beside.filename() && ::access(beside.c_str(), X_OK) == 0) return beside;
  return own;
}

}  // namespace

void name_current_thread(std::string_view name) {
  std::string short_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

void Job::progress(std::string_view stage, std::uint64_t completed, std::uint64_t total) const {
  if (!emit) return;
  core::OrderedJson payload = core::OrderedJson::object();
  payload["jobId"] = id;
  payload["stage"] = stage;
  payload["completed"] = completed;
  payload["total"] = total;
  try {
    emit("paper-engine-progress", payload);
  } catch (...) {
  }
}

core::OrderedJson to_json(const PaperView& view) {
  core::OrderedJson out = core::OrderedJson::object();
  out["key"] = view.key;
  out["meta"] = core::OrderedJson::parse(view.meta.to_json());
  out["htmlUrl"] = view.html_url;
  out["structureUrl"] = view.structure_url;
  out["pdfUrl"] = view.pdf_url;
  out["bilingualUrl"] = core::json::or_null(view.bilingual_url);
  out["bilingualPath"] = core::json::or_null(view.bilingual_path);
  out["blocks"] = core::OrderedJson::parse(blocks_json(view.blocks));
  return out;
}

core::Result<std::string> spawn(Emit emit, Body body) {
  std::lock_guard guard(running_lock());
  if (running()) return core::fail(std::string(kBusyText));
  Job job;
  job.emit = std::move(emit);
  job.id = core::new_ulid();
  running() = Running{job.id, job.cancel, job.child};
  try {
    // The command-line runner waits for background work before it exits; the desktop never does.
    std::thread([job, body = std::move(body), keep = core::track_background_work()]() mutable {
      name_current_thread("paper-engine-job");
      core::Result<std::optional<PaperView>> outcome = core::fail(std::string("任务没有结果"));
      try {
        outcome = body(job);
      } catch (const std::exception& error) {
        outcome = core::fail(std::string(error.what()));
      }
      core::OrderedJson done = core::OrderedJson::object();
      done["jobId"] = job.id;
      done["ok"] = outcome.has_value();
      done["error"] = outcome ? core::OrderedJson(nullptr) : core::OrderedJson(outcome.error());
      done["paper"] = outcome && *outcome ? to_json(**outcome) : core::OrderedJson(nullptr);
      if (job.emit) {
        try {
          job.emit("paper-engine-done", done);
        } catch (...) {
        }
      }
      std::lock_guard end_guard(running_lock());
      if (running() && running()->id == job.id) running().reset();
    }).detach();
  } catch (const std::system_error& error) {
    running().reset();
    return core::fail(std::string("无法启动后台任务：") + error.what());
  }
  return job.id;
}

bool busy() {
  std::lock_guard guard(running_lock());
  return running().has_value();
}

core::Status cancel() {
  std::lock_guard guard(running_lock());
  if (!running()) return core::fail("没有正在进行的任务");
  running()->cancel->store(true);
  kill_slot(*running()->child);
  return {};
}

fs::path staging_dir(const Job& job) { return store::root() / "papers" / (".staging-" + job.id); }

core::Status run_process(const Job& job, const std::vector<std::string>& argv, const std::optional<std::string>& input,
                         const std::function<void(std::string_view)>& on_line) {
  const std::string name = argv.empty() ? std::string() : core::text::lossy_utf8(argv[0]);
  auto started = core::process::start_piped(argv, input.has_value());
  if (!started) return core::fail("无法启动 " + name + "：" + started.error());
  core::process::PipedChild child = std::move(*started);

  std::thread feeder;
  if (input) {
    // Fed from a thread of its own, so a child that writes before it reads can never deadlock us.
    std::string data = *input;
    feeder = std::thread([in = std::move(child.in), data = std::move(data)]() mutable {
      std::string_view rest = data;
      while (!rest.empty()) {
        long n = core::process::write_without_sigpipe(in.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // The child sees the end of its input now, not when the thread is joined.
      in.reset();
    });
  }

  auto errors = std::make_shared<ErrorLines>();
  {
    std::thread([err = std::move(child.err), errors]() mutable {
      LineReader reader(err.get());
      reader.each([&](std::string_view line) {
        if (core::text::is_blank(line)) return;
        std::lock_guard guard(errors->mutex);
        errors->last_non_blank = std::string(line);
      });
      err.reset();
      std::lock_guard guard(errors->mutex);
      errors->finished = true;
      errors->finished_cv.notify_all();
    }).detach();
  }

  {
    std::lock_guard guard(job.child->mutex);
    job.child->pid = child.pid;
    // A cancel that came while the child was starting found the slot empty; it still takes effect.
    if (job.cancelled()) ::kill(-child.pid, SIGKILL);
  }
  LineReader(child.out.get()).each([&](std::string_view line) {
    if (on_line) on_line(line);
  });
  child.out.reset();

  // Wait for the exit without reaping, so the process id stays ours (and killable) until the slot is
  // emptied; only then is the child reaped.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  int wait_error = waited < 0 ? errno : 0;
  int status = 0;
  {
    std::lock_guard guard(job.child->mutex);
    job.child->pid.reset();
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (feeder.joinable()) feeder.join();

  if (job.cancelled()) return core::fail(std::string(kCancelledText));
  if (wait_error != 0) return core::fail(name + " 异常：" + core::files::os_error_text(wait_error));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::unique_lock lock(errors->mutex);
  // A grandchild may keep the stream open; its last words are not worth a hang.
  errors->finished_cv.wait_for(lock, std::chrono::seconds(2), [&] { return errors->finished; });
  if (errors->last_non_blank) return core::fail(*errors->last_non_blank);
  return core::fail(name + " 意外退出");
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return core::text::parse_u64(text); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line) {
  if (!line.starts_with("P ")) return std::nullopt;
  std::string_view rest = line.substr(2);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto done = parse_unsigned(rest.substr(0, space));
  auto total = parse_unsigned(rest.substr(space + 1));
  if (!done || !total) return std::nullopt;
  return std::make_pair(*done, *total);
}

core::Status worker(const Job& job, const std::vector<std::string>& args) {
  fs::path program = worker_program();
  if (program.empty()) return core::fail("找不到应用自己的可执行文件：" + core::files::os_error_text(ENOENT));
  std::vector<std::string> argv{program.string(), "--paper-engine-worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A conversion's refusal is said in the window's language, which the worker learns from here
  // instead of opening the settings (and the libraries behind them) itself.
  if (!args.empty() && args[0] == "parse") {
    if (auto shell = desktop_shell::read_shell_state_unscanned()) {
      argv.push_back(std::string(kWindowLanguage) + shell->preferences.language);
    }
  }
  return run_process(job, argv, std::nullopt, [&](std::string_view line) {
    if (auto progress = parse_progress_line(line)) job.progress("parse", progress->first, progress->second);
  });
}

core::Result<PaperView> view(std::string_view key) {
  auto loaded = store::load(key);
  if (!loaded) return core::fail(loaded.error());
  if (!*loaded) return core::fail("这份论文还没有在本机解析过");
  auto dir = store::paper_dir(key);
  if (!dir) return core::fail(dir.error());
  auto bytes = core::files::read_file(*dir / "blocks.json");
  if (!bytes) return core::fail(bytes.error());
  auto blocks = ReaderBlock::list_from_json(*bytes);
  if (!blocks) return core::fail("文本块读不出来：" + blocks.error());
  auto server = server::base_url();
  if (!server) return core::fail(server.error());
  // The folder's own name, so a key given in another form still finds its files on the server.
  auto normal = store::paper_key(key);
  if (!normal) return core::fail(normal.error());
  const std::string base = *server + "/paper/" + *normal;

  PaperView out;
  out.key = (*loaded)->key;
  out.meta = (*loaded)->meta;
  out.html_url = base + "/source.html";
  out.structure_url = base + "/structure.json";
  out.pdf_url = base + "/original.pdf";
  const fs::path bilingual = *dir / "bilingual.pdf";
  std::error_code ec;
  if (fs::is_regular_file(bilingual, ec)) {
    out.bilingual_url = base + "/bilingual.pdf";
    out.bilingual_path = core::text::path_text(bilingual);
  }
  constexpr std::string_view kPlaceholder = "{{PAPER_ASSET_BASE}}";
  for (auto& block : *blocks) {
    if (!block.src) continue;
    *block.src = core::text::replace_all(std::move(*block.src), kPlaceholder, base);
  }
  out.blocks = std::move(*blocks);
  return out;
}

}  // namespace vessa::paper_engine::jobs
