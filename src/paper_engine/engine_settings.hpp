#pragma once
// The paper engine's own settings ("settings.json" at the paper store root): which engine converts,
// where the remote service is and its key, and the translation tool's command.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::paper_engine::settings {

struct Settings {
  std::string engine = "builtin";
  std::string docling_serve_url;  // "doclingServeUrl"
  std::string docling_serve_key;  // "doclingServeKey"
  std::string babeldoc_command = "babeldoc";

  // Trimmed; engine "builtin" unless "docling-serve" with an address; a command always.
  Settings normalized() const;
  bool operator==(const Settings&) const = default;
};

// Every key optional, unknown keys skipped; a repeated key or a value that is not a string fails.
const core::json::Shape<Settings>& settings_shape();
core::OrderedJson to_json(const Settings& settings);

// Never fails: the file's normal form, or the defaults when it is missing or unreadable.
Settings load();
// Normalises a copy, writes it (owner-only) and answers it, or the write's error.
core::Result<Settings> save(const Settings& settings);

}  // namespace vessa::paper_engine::settings
