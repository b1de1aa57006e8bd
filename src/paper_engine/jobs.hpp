#pragma once
// The paper job runner: at most one paper job in the whole application, on its own thread, with a
// cancel flag and a child-process slot that the cancel command can reach, progress and done events,
// and the front-end's view of a stored paper.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "paper_engine/contract.hpp"
#include "paper_engine/store.hpp"

namespace vessa::paper_engine::jobs {

// Delivers one event to every window; failures are the sender's business.
using Emit = std::function<void(std::string_view event, const core::OrderedJson& payload)>;

inline constexpr std::string_view kBusyText = "已有一个解析任务在进行，等它结束或者先取消";
inline constexpr std::string_view kCancelledText = "已取消";

// The running child of a job, reachable by the cancel command until it has been reaped.
struct ChildSlot {
  std::mutex mutex;
  std::optional<int> pid;  // leads its own process group
};

struct Job {
  Emit emit;
  std::string id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChildSlot> child = std::make_shared<ChildSlot>();

  bool cancelled() const { return cancel->load(); }
  // Emits `paper-engine-progress` for this job.
  void progress(std::string_view stage, std::uint64_t completed, std::uint64_t total) const;
};

struct PaperView {
  std::string key;
  store::PaperMeta meta;
  std::string html_url;
  std::string structure_url;
  std::string pdf_url;
  std::optional<std::string> bilingual_url;
  std::optional<std::string> bilingual_path;
  std::vector<ReaderBlock> blocks;
};
core::OrderedJson to_json(const PaperView& view);

// A job's work: the paper's view, nothing (model preparation), or an error text.
using Body = std::function<core::Result<std::optional<PaperView>>(const Job&)>;

// Registers the job and starts its thread; the identifier, or the busy text.
core::Result<std::string> spawn(Emit emit, Body body);
bool busy();
core::Status cancel();
// ".staging-<id>" in the "papers" folder of the store root (not created here).
std::filesystem::path staging_dir(const Job& job);

// Runs a child to its end: standard input from `input` (else the null device), each standard-output
// line to `on_line`, the failure text from the last non-blank standard-error line.
core::Status run_process(const Job& job, const std::vector<std::string>& argv, const std::optional<std::string>& input,
                         const std::function<void(std::string_view line)>& on_line);
// The worker program's file name; jobs run it from the running program's folder when it is there.
inline constexpr std::string_view kWorkerProgram = "vessa-paper-worker";

// Runs the paper worker (the worker program, or the program's own executable) with these arguments,
// turning its "P" lines into "parse" progress.
core::Status worker(const Job& job, const std::vector<std::string>& args);
// "P <done> <total>" as two numbers; nothing for any other line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line);
// An unsigned decimal with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

core::Result<PaperView> view(std::string_view key);

// Names the calling thread (the system keeps the first 15 bytes).
void name_current_thread(std::string_view name);

}  // namespace vessa::paper_engine::jobs
