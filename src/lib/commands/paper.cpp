// The paper engine's commands: settings, parses and bilingual versions, the stored papers, the PDF picker.
#include <utility>

#include "core/text.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "lib/commands/command_helpers.hpp"
#include "paper_engine/bilingual.hpp"
#include "paper_engine/engine_settings.hpp"
#include "paper_engine/model_files.hpp"
#include "paper_engine/parse_job.hpp"
#include "paper_engine/store.hpp"
#include "paper_engine/translator.hpp"

namespace vessa::lib {
namespace {
namespace pe = paper_engine;
namespace jobs = paper_engine::jobs;
using namespace commands;

// What a parse is asked to do. At least one of path and url has to be present, and path wins if
// both are. The key is optional, since parse() can derive one from the source, and force is handed
// to jobs::parse as it stands.
struct ParseRequest {
  std::optional<std::string> key;
  std::optional<std::string> path;
  std::optional<std::string> url;
  bool force = false;
};

const core::json::Shape<ParseRequest>& parse_request_shape() {
  namespace json = core::json;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const json::Shape<ParseRequest> shape{
      "ParseRequest",
      {json::opt_text_field("key", &ParseRequest::key), json::opt_text_field("path", &ParseRequest::path),
       json::opt_text_field("url", &ParseRequest::url),
       json::defaulted(json::flag_field("force", &ParseRequest::force))}};
  return shape;
}

// Copies app.emit into the callback instead of holding on to app, so a job can go on calling it
// after the command has returned. If no emit is set, events are dropped without an error.
jobs::Emit emitter(const AppHandle& app) {
  return [emit = app.emit](std::string_view event, const OrderedJson& payload) {
    if (emit) emit(event, payload);
  };
}

// The common answer of the parse and bilingual commands. All three fields are present each time,
// with null for a missing paper or job, so the receiver can test values rather than look for
// fields.
OrderedJson outcome(const std::string& key, std::optional<jobs::PaperView> paper, std::optional<std::string> job) {
  OrderedJson out = OrderedJson::object();
  out["key"] = key;
  out["paper"] = paper ? jobs::to_json(*paper) : OrderedJson(nullptr);
  out["jobId"] = core::json::or_null(job);
  return out;
}

// A stored paper's view, or the job that was started.
Result<OrderedJson> started_or_view(const std::string& key, const Result<std::optional<std::string>>& started) {
  // Three cases are told apart: an error, a job id, and success without an id. The last means no
  // job was started, so the paper's view is read and returned at once.
  if (!started) return core::fail(started.error());
  if (*started) return outcome(key, std::nullopt, *started);
  auto view = jobs::view(key);
  if (!view) return core::fail(view.error());
  return outcome(key, std::move(*view), std::nullopt);
}

// Settles the source first and the key second, because without a usable key in the request the key
// is derived from the source text.
Result<OrderedJson> parse(const ParseRequest& request, AppHandle& app) {
  jobs::PdfSource source;
  if (request.path) {
    source = {jobs::PdfSource::Kind::Path, *request.path};
  } else if (request.url) {
    source = {jobs::PdfSource::Kind::Url, *request.url};
  } else {
    return core::fail("没有给出 PDF 的来源");
  }
  std::string key;
  // A blank key counts as none: "  " leads to source_key, while " abc " is trimmed to "abc" and
  // then put through paper_key, which may refuse it.
  if (request.key && !core::text::is_blank(*request.key)) {
    auto normal = pe::store::paper_key(core::text::trim(*request.key));
    if (!normal) return core::fail(normal.error());
    key = *normal;
  } else {
    // The PDF picker derives its key with the same function from the path it returns.
    key = jobs::source_key(source.text);
  }
  return started_or_view(key, jobs::parse(emitter(app), key, source, request.force));
}

// Collects the state of the models, the runtime, babeldoc, the jobs and the settings in one
// object. Nothing here returns an error, so a missing part shows up as a field value.
OrderedJson status() {
  auto models = pe::models::status(pe::store::root());
  auto loaded = pe::settings::load();
  bool runtime = desktop_shell::detect_ort_runtime_dylib_path().has_value();
  auto babeldoc = pe::babeldoc::version();
  bool busy = jobs::busy();
  bool models_ready = models.missing.empty();
  // With the "docling-serve" engine a non-blank address is enough, even if local models are
  // missing. Any other engine needs both the models and the runtime: complete models without a
  // runtime give modelsReady true but ready false.
  bool ready = loaded.engine == "docling-serve" ? !core::text::is_blank(loaded.docling_serve_url)
                                                 : models_ready && runtime;
  OrderedJson out = OrderedJson::object();
  out["ready"] = ready;
  out["modelsReady"] = models_ready;
  out["downloadedBytes"] = models.downloaded_bytes;
  out["totalBytes"] = pe::models::total_bytes();
  out["runtimeAvailable"] = runtime;
  out["babeldoc"] = pe::babeldoc::to_json(babeldoc);
  out["busy"] = busy;
  out["settings"] = pe::settings::to_json(loaded);
  return out;
}

}  // namespace

void add_paper_commands(CommandTable& table) {
  table.add(command("desktop_paper_engine_configure", record("settings", pe::settings::settings_shape()))
                .run([](const pe::settings::Settings& settings) -> Result<OrderedJson> {
                  auto saved = pe::settings::save(settings);
                  if (!saved) return core::fail(saved.error());
                  // Answers with the settings that save returned, not with the input.
                  return pe::settings::to_json(*saved);
                }));
  table.add(command("desktop_paper_engine_settings").run([]() -> Result<OrderedJson> {
    return pe::settings::to_json(pe::settings::load());
  }));
  table.add(command("desktop_paper_engine_bilingual", text("key"), text("langOut"))
                .run([](const Text& key, const Text& lang_out, AppHandle& app) -> Result<OrderedJson> {
                  // The normalised key is used for both the job and the view, so the two refer to
                  // the same paper.
                  auto normal = pe::store::paper_key(key);
                  if (!normal) return core::fail(normal.error());
                  return started_or_view(*normal, jobs::bilingual(emitter(app), *normal, lang_out));
                }));
  table.add(command("desktop_paper_engine_forget", text("key")).run([](const Text& key) -> Result<OrderedJson> {
    if (auto removed = pe::store::remove(key); !removed) return core::fail(removed.error());
    return OrderedJson(nullptr);
  }));
  table.add(command("desktop_paper_engine_cancel").run([]() -> Result<OrderedJson> {
    if (auto cancelled = jobs::cancel(); !cancelled) return core::fail(cancelled.error());
    return OrderedJson(nullptr);
  }));
  table.add(command("desktop_paper_engine_get", text("key")).run([](const Text& key) -> Result<OrderedJson> {
    auto loaded = pe::store::load(key);
    if (!loaded) return core::fail(loaded.error());
    // A paper that is not stored is a null answer, not an error. This is settled before the view
    // is asked for.
    if (!*loaded) return OrderedJson(nullptr);
    auto view = jobs::view(key);
    if (!view) return core::fail(view.error());
    return jobs::to_json(*view);
  }));
  table.add(async_command("desktop_paper_engine_pick_pdf").run([](AppHandle& app) -> Result<OrderedJson> {
    // A missing picker and a picker that returns no choice both end in a null answer.
    std::optional<std::string> chosen = app.pick_pdf ? app.pick_pdf() : std::nullopt;
    if (!chosen) return OrderedJson(nullptr);
    // Converted before the key is derived, so that key and path in the answer come from the same
    // text.
    std::string path = core::text::lossy_utf8(*chosen);
    OrderedJson out = OrderedJson::object();
    out["key"] = jobs::source_key(path);
    out["path"] = path;
    return out;
  }));
  table.add(command("desktop_paper_engine_parse", record("request", parse_request_shape()))
                .run([](const ParseRequest& request, AppHandle& app) { return parse(request, app); }));
  table.add(command("desktop_paper_engine_prepare").run([](AppHandle& app) -> Result<OrderedJson> {
    // With no model file missing there is nothing to fetch: the answer is null and no job starts.
    // Otherwise it is the id of the started job.
    if (pe::models::status(pe::store::root()).missing.empty()) return OrderedJson(nullptr);
    auto started = jobs::prepare_models(emitter(app));
    if (!started) return core::fail(started.error());
    return OrderedJson(*started);
  }));
  table.add(command("desktop_paper_engine_status").run([]() -> Result<OrderedJson> { return status(); }));
}

}  // namespace vessa::lib
