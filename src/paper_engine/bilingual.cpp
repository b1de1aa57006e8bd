/*
 * Produces a paper's bilingual PDF by running BabelDOC over the stored original. The request is
 * checked first: the paper must be stored, the language known, the tool and its Python interpreter
 * found, and a model endpoint configured. Only then is a job spawned, so these refusals reach the
 * caller directly and not through the job. The job lets the tool write into a staging folder,
 * copies the result into the paper's folder and records its language in the paper's metadata. That
 * recorded language, together with the file, lets a later request for the same language end
 * without a job.
 */
#include "paper_engine/bilingual.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "paper_engine/engine_settings.hpp"
#include "paper_engine/translator.hpp"

namespace vessa::paper_engine::jobs {
namespace {

namespace fs = std::filesystem;

// What local OpenAI-compatible servers accept in place of a real key.
constexpr std::string_view kLocalKey = "ollama";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Splits on runs of spaces and tabs, so no empty word is returned. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Runs inside the spawned job. It returns at the first failure without tidying up, because the
// caller's lambda removes the staging folder on either outcome.
core::Result<PaperView> bilingual_job(const Job& job, const std::string& key, store::PaperMeta meta,
                                      const fs::path& interpreter, const Translator& translator,
                                      const std::string& code) {
  auto dir = store::paper_dir(key);
  if (!dir) return core::fail(dir.error());
  const fs::path staging = staging_dir(job);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  job.progress("translate", 0, 100);
  auto lang_in = babeldoc::language_code(meta.language);
  if (!lang_in) return core::fail(lang_in.error());
  babeldoc::Options options;
  options.api_key = translator.api_key;
  options.base_url = translator.base_url;
  options.input = core::text::path_text(*dir / "original.pdf");
  options.lang_in = *lang_in;
  options.lang_out = code;
  options.model = translator.model;
  options.output = core::text::path_text(staging);
  auto result = babeldoc::generate(job, interpreter, options);
  if (!result) return core::fail(result.error());
  auto bytes = core::files::read_file(*result);
  if (!bytes) return core::fail(bytes.error());
  if (auto written = store::write_file(*dir / "bilingual.pdf", *bytes); !written) return core::fail(written.error());
  // Set only once the PDF is written, so a failed write leaves the saved language as it was.
  meta.bilingual_lang = code;
  if (auto saved = store::save_meta(key, meta); !saved) return core::fail(saved.error());
  return view(key);
}

}  // namespace

std::optional<Translator> choose_translator(const desktop_shell::DesktopAiProviders& providers) {
  Translator out;
  const auto& local = providers.local;
  const auto& openai = providers.openai;
  if (local.enabled && !core::text::is_blank(local.model)) {
    std::string base = without_trailing_slashes(local.endpoint);
    // Dropped here and added back below, so "host", "host/v1" and "host/v1/" all become "host/v1".
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    out = {base + "/v1", std::string(kLocalKey), local.model};
  } else if (openai.enabled && !core::text::is_blank(openai.model)) {
    // The base URL is used as configured, with no "/v1" added.
    out = {openai.base_url, openai.api_key, openai.model};
  } else {
    return std::nullopt;
  }
  out.base_url = without_trailing_slashes(std::string(core::text::trim(out.base_url)));
  out.api_key = std::string(core::text::trim(out.api_key));
  out.model = std::string(core::text::trim(out.model));
  return out;
}

std::optional<fs::path> launcher_interpreter(const fs::path& launcher) {
  auto bytes = core::files::read_file(launcher);
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return std::nullopt;
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string_view line = std::string_view(*bytes).substr(0, bytes->find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("#!")) return std::nullopt;
  auto parts = words(core::text::trim(line.substr(2)));
  if (parts.empty()) return std::nullopt;
  // For "#!/usr/bin/env python3" the words are "/usr/bin/env" and "python3", and the second is
  // looked up. A bare "env" names no interpreter.
  if (parts[0] == "env" || parts[0].ends_with("/env")) {
    if (parts.size() < 2) return std::nullopt;
    return babeldoc::locate(parts[1]);
  }
  // Only the first word is the path; arguments after it are dropped.
  return fs::path(std::string(parts[0]));
}

core::Result<std::optional<std::string>> bilingual(Emit emit, std::string_view key_text, std::string_view lang_out) {
  auto key = store::paper_key(key_text);
  if (!key) return core::fail(key.error());
  auto loaded = store::load(*key);
  if (!loaded) return core::fail(loaded.error());
  if (!*loaded) return core::fail("先解析这份 PDF，再生成双语版本");
  store::PaperMeta meta = (*loaded)->meta;
  auto dir = store::paper_dir(*key);
  if (!dir) return core::fail(dir.error());
  // Compared in normal form, so "ZH" after "zh" does not pay for the same translation twice.
  auto code = babeldoc::language_code(lang_out);
  std::error_code ec;
  // Both the recorded language and the file must be there, so a deleted PDF is made again. With ec
  // passed, a failed file check counts as absent instead of throwing.
  if (code && meta.bilingual_lang == *code && fs::is_regular_file(*dir / "bilingual.pdf", ec)) {
    return std::optional<std::string>{};
  }
  if (!code) return core::fail(code.error());
  auto tool = babeldoc::locate(settings::load().babeldoc_command);
  if (!tool) return core::fail("没有找到 BabelDOC。它是独立安装的开源工具：uv tool install BabelDOC");
  auto interpreter = launcher_interpreter(*tool);
  if (!interpreter) return core::fail("找不到 BabelDOC 用的 Python 解释器。请用 uv tool install BabelDOC 的方式安装");
  auto shell = desktop_shell::read_shell_state();
  if (!shell) return core::fail(shell.error());
  auto translator = choose_translator(shell->ai_providers);
  if (!translator) {
    return core::fail(
        "还没有配置 AI 模型。生成双语 PDF 要把论文文字发给一个大语言模型，请先在设置里配置本地模型或 OpenAI 兼容接口");
  }
  // The captures are copies, so the job holds no reference to this call's locals.
  auto started = spawn(std::move(emit), [key = *key, meta, interpreter = *interpreter, translator = *translator,
                                         target = *code](const Job& job) -> core::Result<std::optional<PaperView>> {
    auto done = bilingual_job(job, key, meta, interpreter, translator, target);
    std::error_code ignored;
    // Runs before the result is examined, so a failed translation leaves no staging folder either;
    // a removal error does not change the job's outcome.
    fs::remove_all(staging_dir(job), ignored);
    if (!done) return core::fail(done.error());
    return std::optional<PaperView>(std::move(*done));
  });
  if (!started) return core::fail(started.error());
  return std::optional<std::string>(*started);
}

}  // namespace vessa::paper_engine::jobs
