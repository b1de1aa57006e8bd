/*
 * Checks whether an ONNX model, and a tokenizer if one is given, can be used, and prints the
 * findings as JSON on stdout. run() reads the arguments, turns them into paths and hands these to
 * assay(), which fills one AssayerResult; to_json() then shapes it into the report. Problems met
 * by the checks are gathered in the result's issue list instead of ending the work, so one run can
 * report several. Wrong usage ends earlier, with the usage text and no JSON.
 */
#include "assayer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "platform/ort_runtime.hpp"

namespace vessa::assayer {
namespace fs = std::filesystem;
namespace text = core::text;

// An unset optional becomes null and an empty list becomes [], so a report has the same keys
// whatever the checks found.
core::OrderedJson to_json(const AssayerResult& result) {
  auto opt = [](const std::optional<std::string>& v) { return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr); };
  auto list = [](const std::vector<std::string>& values) {
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& v : values) out.push_back(v);
    return out;
  };
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = result.ok;
  out["modelPath"] = result.model_path;
  out["tokenizerPath"] = opt(result.tokenizer_path);
  out["runtimePath"] = opt(result.runtime_path);
  out["modelInputNames"] = list(result.model_input_names);
  out["modelOutputShape"] = opt(result.model_output_shape);
  out["tokenizerKind"] = opt(result.tokenizer_kind);
  out["supportedSignature"] = result.supported_signature;
  out["issues"] = list(result.issues);
  return out;
}

std::string usage_text() {
  return "Usage: assayer/run.sh -- --model <path> [--tokenizer <path>] [--runtime <path>]\n"
         "\n"
         "Options:\n"
         "--model <path>        Required ONNX model path\n"
         "--tokenizer <path>    Optional tokenizer.json path\n"
         "--runtime <path>      Optional libonnxruntime path; defaults to repo-known locations\n"
         "--help                Show this message\n";
}

fs::path normalize_path(const std::string& value) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) return fs::path(value);
  if (value == "~") return fs::path(home);
  // Cutting both characters of "~/" leaves a relative rest: with HOME=/home/u, "~/m/a.onnx"
  // becomes /home/u/m/a.onnx. If the slash stayed, the right side would be absolute and the /
  // operator would drop the home folder. "~name/x" does not match and passes unchanged.
  if (value.rfind("~/", 0) == 0) return fs::path(home) / value.substr(2);
  return fs::path(value);
}

std::optional<fs::path> default_runtime_path() {
  std::error_code ec;
  // The error_code form turns an unreadable working folder into "no default runtime" instead of an
  // exception.
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  const fs::path file(desktop_shell::kOrtRuntimeFileName);
  // A runtime package in the development cache, then the one the build places beside the programs.
  return desktop_shell::first_existing_file({
      cwd / ".codex-cache" / "py" / "onnxruntime" / "capi" / file,
      cwd / "build" / "ort-runtime" / file,
  });
}

namespace {
bool is_file(const fs::path& path) {
  std::error_code ec;
  // A folder, a missing path and a failed status query all give false, without an exception.
  return fs::is_regular_file(path, ec) && !ec;
}
}  // namespace

AssayerResult assay(const fs::path& model, const std::optional<fs::path>& tokenizer,
                    const std::optional<fs::path>& runtime) {
  AssayerResult result;
  result.model_path = text::path_text(model);
  if (tokenizer) result.tokenizer_path = text::path_text(*tokenizer);
  if (runtime) result.runtime_path = text::path_text(*runtime);

  // Kept for the session step below, which is skipped for a bad path, so that path gives one issue
  // and not a load error as well.
  const bool model_is_file = is_file(model);
  if (!model_is_file) result.issues.emplace_back("无法读取 ONNX 模型文件");
  if (tokenizer && !is_file(*tokenizer)) result.issues.emplace_back("无法读取 tokenizer 文件");
  if (!runtime) result.issues.emplace_back("缺少 ONNX Runtime 动态库");

  if (runtime && model_is_file) {
    auto session = platform::ort::open_session(*runtime, model);
    if (!session) {
      result.issues.push_back("模型不是可由 ONNX Runtime 加载的 ONNX 文件: " + session.error());
    } else {
      for (const auto& input : session->inputs()) result.model_input_names.push_back(input.name);
      // Only the first output is described; a model without outputs leaves the shape unset.
      if (!session->outputs().empty()) {
        result.model_output_shape = platform::ort::describe(session->outputs()[0].type);
      }
    }
  }

  if (tokenizer) {
    // This runs even if the path failed the check above, so one bad tokenizer path can add two
    // issues. The kind is set only after the read, the UTF-8 check and the parse have all passed,
    // in that order.
    auto content = core::files::read_file(*tokenizer);
    std::optional<std::string> failure;
    if (!content) {
      failure = content.error();
    } else if (!text::is_valid_utf8(*content)) {
      failure = "stream did not contain valid UTF-8";
    } else if (auto parsed = core::json::parse(*content); !parsed) {
      failure = parsed.error();
    } else {
      result.tokenizer_kind = desktop_shell::tokenizer_kind_of(*parsed);
    }
    if (failure) result.issues.push_back("无法解析 tokenizer 文件: " + *failure);
  }

  result.supported_signature = desktop_shell::is_supported_ort_input_signature(result.model_input_names);
  // The name list is empty when no session was opened; that case already has its own issue, so no
  // signature issue is added to it.
  if (!result.model_input_names.empty() && !result.supported_signature) {
    std::string joined;
    for (std::size_t i = 0; i < result.model_input_names.size(); ++i) {
      joined += (i ? ", " : "") + result.model_input_names[i];
    }
    result.issues.push_back("当前模型输入签名暂未适配：" + joined);
  }
  // Has to stay after every check, since it only looks at whether an issue was recorded.
  result.ok = result.issues.empty();
  return result;
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it. An option at the very
    // end clears its slot, so a closing "--model" ends in the "required" message below.
    auto take_value = [&](std::optional<std::string>& slot) {
      if (i + 1 < argc) {
        slot = std::string(argv[++i]);
      } else {
        slot.reset();
      }
    };
    if (arg == "--model") {
      take_value(options.model);
    } else if (arg == "--tokenizer") {
      take_value(options.tokenizer);
    } else if (arg == "--runtime") {
      take_value(options.runtime);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    } else {
      std::fprintf(stderr, "[assayer] unknown argument: %s\n", argv[i]);
      std::fputs(usage_text().c_str(), stdout);
      return 1;
    }
  }
  if (!options.model) {
    std::fputs("[assayer] --model is required\n", stderr);
    std::fputs(usage_text().c_str(), stdout);
    return 1;
  }
  const fs::path model = normalize_path(*options.model);
  std::optional<fs::path> tokenizer;
  if (options.tokenizer) tokenizer = normalize_path(*options.tokenizer);
  std::optional<fs::path> runtime;
  if (options.runtime) {
    runtime = normalize_path(*options.runtime);
  } else {
    runtime = default_runtime_path();
  }
  AssayerResult result = assay(model, tokenizer, runtime);
  std::string report = core::json::write_pretty(to_json(result)) + "\n";
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  // Exit codes: 0 for no issues or for help, 1 for wrong usage, 2 for a finished report that lists
  // issues.
  return result.ok ? 0 : 2;
}

}  // namespace vessa::assayer
