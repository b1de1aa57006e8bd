/*
 * Loads and saves the settings file at the store root, with one mutex around both. Each passes the
 * values through normalized, so callers get the same form whether they come from the file, the
 * defaults or a save.
 */
#include "paper_engine/engine_settings.hpp"

#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "paper_engine/store.hpp"

namespace vessa::paper_engine::settings {
namespace {

namespace json = core::json;

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Asks for the root on each call instead of keeping the path.
std::filesystem::path file() { return store::root() / "settings.json"; }

std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

}  // namespace

Settings Settings::normalized() const {
  Settings out;
  out.engine = trimmed(engine);
  out.docling_serve_url = trimmed(docling_serve_url);
  out.docling_serve_key = trimmed(docling_serve_key);
  out.babeldoc_command = trimmed(babeldoc_command);
  // Works on trimmed values, so an address of only spaces counts as none and turns "docling-serve"
  // back into "builtin". The address and key are kept even then.
  if (out.engine != "builtin" && !(out.engine == "docling-serve" && !out.docling_serve_url.empty())) {
    out.engine = "builtin";
  }
  if (out.babeldoc_command.empty()) out.babeldoc_command = "babeldoc";
  return out;
}

// The keys must match those in to_json, or a saved value would not be read back.
const json::Shape<Settings>& settings_shape() {
  static const json::Shape<Settings> shape{
      "Settings",
      {json::defaulted(json::text_field("engine", &Settings::engine)),
       json::defaulted(json::text_field("doclingServeUrl", &Settings::docling_serve_url)),
       json::defaulted(json::text_field("doclingServeKey", &Settings::docling_serve_key)),
       json::defaulted(json::text_field("babeldocCommand", &Settings::babeldoc_command))}};
  return shape;
}

core::OrderedJson to_json(const Settings& s) {
  core::OrderedJson out = core::OrderedJson::object();
  out["engine"] = s.engine;
  out["doclingServeUrl"] = s.docling_serve_url;
  out["doclingServeKey"] = s.docling_serve_key;
  out["babeldocCommand"] = s.babeldoc_command;
  return out;
}

Settings load() {
  std::lock_guard guard(lock());
  auto bytes = core::files::read_file(file());
  if (!bytes) return Settings{}.normalized();
  auto read = json::read_record_text(*bytes, settings_shape());
  // One bad value discards the whole file's settings, not just that field.
  if (!read) return Settings{}.normalized();
  return read->normalized();
}

core::Result<Settings> save(const Settings& settings) {
  std::lock_guard guard(lock());
  Settings copy = settings.normalized();
  // The JSON includes the service key, hence the owner-only file.
  auto written = store::write_file(file(), json::write_pretty(to_json(copy)), /*owner_only=*/true);
  if (!written) return core::fail(written.error());
  return copy;
}

}  // namespace vessa::paper_engine::settings
