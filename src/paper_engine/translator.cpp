/*
 * Finds an external PDF translator, checks its version in the background and runs it through an
 * embedded Python script. A call to version() compares the configured command with the shared,
 * mutex-guarded probe record; a new command starts a detached thread that runs locate() and
 * version_of() and writes its finding back. Translation takes a separate path that does not
 * consult the probe: generate() passes the options as JSON, and the script answers with one-letter
 * report lines that become progress, an error text or result paths.
 */
#include "paper_engine/translator.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/process.hpp"
#include "core/text.hpp"
#include "paper_engine/engine_settings.hpp"

namespace vessa::paper_engine::babeldoc {
namespace {

namespace fs = std::filesystem;

// Directories carry execute bits too, hence the regular-file test. Any one of the three bits is
// enough: 0755 & 0111 is non-zero, 0644 & 0111 is 0.
bool executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The mutex guards both other fields; the command stays unset until the first version() call.
struct Probe {
  std::mutex mutex;
  std::optional<std::string> command;
  State state = Probing{};
};
Probe& probe() {
  static Probe value;
  return value;
}

// Each report is a letter, a space and the fields. Whitespace inside a field is collapsed, so a
// multi-line error message still fits the one line that generate() parses. The watermark-free path
// is reported before the general one, and a path equal to it is not repeated.
constexpr std::string_view kScript = R"PY(
import json, logging, sys
logging.basicConfig(level=logging.WARNING)
opts = json.loads(sys.stdin.read())
import babeldoc.assets.assets
from babeldoc.docvision.doclayout import DocLayoutModel
from babeldoc.format.pdf.high_level import async_translate
from babeldoc.format.pdf.translation_config import TranslationConfig, WatermarkOutputMode
from babeldoc.translator.translator import OpenAITranslator
import asyncio

def report(kind, *fields):
    parts = [" ".join(str(f).split()) for f in fields]
    sys.stdout.write(kind + " " + " ".join(parts) + "\n")
    sys.stdout.flush()

async def translate(translator, layout):
    config = TranslationConfig(
        input_file=opts["input"], output_dir=opts["output"],
        lang_in=opts["langIn"], lang_out=opts["langOut"],
        translator=translator, doc_layout_model=layout,
        font=None, pages=None, table_model=None, debug=False,
        no_dual=False, no_mono=True, qps=4, skip_clean=False,
        report_interval=1.0, watermark_output_mode=WatermarkOutputMode.NoWatermark,
        auto_extract_glossary=False)
    if hasattr(layout, "init_font_mapper"):
        layout.init_font_mapper(config)
    async for event in async_translate(config):
        kind = event.get("type")
        if kind == "progress_update":
            report("P", int(event.get("overall_progress", 0)), 100)
        elif kind == "error":
            report("E", event.get("error"))
            return 3
        elif kind == "finish":
            result = event.get("translate_result")
            seen = []
            for path in (getattr(result, "no_watermark_dual_pdf_path", None), getattr(result, "dual_pdf_path", None)):
                if path and str(path) not in seen:
                    seen.append(str(path))
                    report("F", path)
            return 0
    report("E", "BabelDOC did not return a result")
    return 4

try:
    import babeldoc
    translator = OpenAITranslator(opts["langIn"], opts["langOut"], opts["model"],
                                  base_url=opts["baseUrl"], api_key=opts["apiKey"])
    layout = DocLayoutModel.load_onnx()
    report("V", getattr(babeldoc, "__version__", None) or "unknown")
    code = asyncio.run(translate(translator, layout))
except Exception as error:
    report("E", type(error).__name__ + ": " + str(error))
    code = 2
sys.exit(code)
)PY";

}  // namespace

core::OrderedJson to_json(const State& state) {
  if (std::holds_alternative<Probing>(state)) return "probing";
  if (std::holds_alternative<Missing>(state)) return "missing";
  core::OrderedJson out = core::OrderedJson::object();
  out["installed"] = std::get<Installed>(state).version;
  return out;
}

std::optional<fs::path> locate(std::string_view command) {
  fs::path path(command);
  if (command.empty()) return std::nullopt;
  // A command containing a slash names a file directly and is never searched for in PATH.
  if (command.find('/') != std::string_view::npos) {
    if (executable_file(path)) return path;
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  std::string_view rest(search);
  while (true) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / path;
    if (executable_file(candidate)) return candidate;
    // Tested only after the candidate was tried, so the last PATH entry, which has no colon behind
    // it, is searched too.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> version_of(const fs::path& executable, std::chrono::milliseconds limit) {
  auto child = core::process::start_piped({executable.string(), "--version"}, false);
  if (!child) return std::nullopt;
  // Both streams are read while it runs, so a chatty tool never blocks on a full pipe (or dies
  // writing to a closed one); what it writes to standard error is dropped.
  std::string output;
  // Reads until end of file or a real error; a read interrupted by a signal is retried. A null
  // sink discards the data.
  auto drain = [](int fd, std::string* sink) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) sink->append(buffer, static_cast<std::size_t>(n));
    }
  };
  const int out = child->out.get();
  const int err = child->err.get();
  std::thread reader([&] { drain(out, &output); });
  std::thread error_reader([&] { drain(err, nullptr); });
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  bool exited = false;
  // Polls every 100 ms, so the limit can be overrun by about one interval.
  while (true) {
    pid_t done = ::waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      exited = true;
      break;
    }
    if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The negative pid signals the child's whole process group, so helpers it started there end as
  // well. The blocking wait then reaps the child, which would otherwise remain a zombie.
  if (!exited) {
    ::kill(-child->pid, SIGKILL);
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Join before closing: the readers still use these descriptors, and output is complete only once
  // its reader has ended.
  reader.join();
  error_reader.join();
  child->out.reset();
  child->err.reset();
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::string(core::text::trim(core::text::lossy_utf8(output)));
}

State version() {
  const std::string command = settings::load().babeldoc_command;
  Probe& p = probe();
  std::lock_guard guard(p.mutex);
  // The command is recorded before the thread starts, so further calls with the same command
  // return the current state instead of starting another probe.
  if (!p.command || *p.command != command) {
    p.command = command;
    p.state = Probing{};
    try {
      std::thread([command] {
        jobs::name_current_thread("paper-engine-babeldoc-probe");
        State found = Missing{};
        if (auto path = locate(command)) {
          if (auto text = version_of(*path)) found = Installed{*text};
        }
        Probe& p = probe();
        std::lock_guard guard(p.mutex);
        // The setting may have changed while this probe ran; a result for a superseded command is
        // dropped.
        if (p.command && *p.command == command) p.state = std::move(found);
      }).detach();
    } catch (const std::system_error&) {
      // No probe thread: the state stays "probing" for this command.
    }
  }
  return p.state;
}

// Accepts 1 to 16 bytes of letters, digits and hyphens after trimming: " zh-CN " gives "zh-cn",
// while "zh_CN" fails on the underscore.
core::Result<std::string> language_code(std::string_view text) {
  std::string_view code = core::text::trim(text);
  bool ok = !code.empty() && code.size() <= 16;
  for (char c : code) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  if (!ok) return core::fail("不支持的语言代码：" + std::string(code));
  return core::text::ascii_lower(code);
}

std::string options_json(const Options& o) {
  // The script looks these keys up by name, so a renamed key must change in both places. Insertion
  // order is output order.
  core::OrderedJson out = core::OrderedJson::object();
  out["apiKey"] = o.api_key;
  out["baseUrl"] = o.base_url;
  out["input"] = o.input;
  out["langIn"] = o.lang_in;
  out["langOut"] = o.lang_out;
  out["model"] = o.model;
  out["output"] = o.output;
  return core::json::write_compact(out);
}

std::string_view script() { return kScript; }

core::Result<std::string> generate(const jobs::Job& job, const fs::path& interpreter, const Options& options) {
  std::optional<std::string> error;
  std::vector<std::string> results;
  // The options travel as input, not as arguments, which keeps the API key off the command line.
  auto ran = jobs::run_process(job, {interpreter.string(), "-c", std::string(kScript)}, options_json(options),
                               [&](std::string_view line) {
    auto space = line.find(' ');
    // Only a single letter followed by a space can be a report; other output, such as "Loading
    // model", is skipped.
    if (space != 1) return;
    std::string_view payload = line.substr(2);
    switch (line[0]) {
      case 'E':
        error = std::string(payload);
        break;
      case 'F':
        results.emplace_back(payload);
        break;
      case 'P': {
        auto gap = payload.find(' ');
        if (gap == std::string_view::npos) return;
        // "P 42 100" has the payload "42 100", of which only 42 is read; the total is fixed at
        // 100.
        if (auto done = jobs::parse_unsigned(payload.substr(0, gap))) job.progress("translate", *done, 100);
        break;
      }
      default:
        break;
    }
  });
  // The process result decides, so an E line matters only when the run failed, where its text is
  // preferred to the general process error. A successful run without any F line still counts as a
  // failure.
  if (ran) {
    if (results.empty()) return core::fail("BabelDOC 没有生成双语 PDF");
    return results.front();
  }
  if (error) return core::fail(*error);
  return core::fail(ran.error());
}

}  // namespace vessa::paper_engine::babeldoc
