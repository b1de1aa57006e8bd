/*
 * Declares the note targets and the plain records that `to_json` serialises, with the overload
 * picked by record type. Each result record starts with `ok` false, so one that is never filled in
 * reads as a failure. The optional fields separate "no value" from an empty string, a difference
 * the JSON forms keep.
 */
#pragma once
// Outcomes that are normal answers (`ok` and `message`), and the fixed sets of note targets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vessa::desktop_shell {

// A new enumerator needs its own row in the target table of the source file; without one, its id
// and label would be those of "markdown-files" and input could never select it.
enum class DesktopNoteDispatchTarget { CurrentWorkspace, MarkdownFiles, ObsidianVault, Joplin, Flomo, Feishu, Notion };
// Trimmed and matched exactly against the seven ids; anything else, or nothing, is "markdown-files".
DesktopNoteDispatchTarget note_dispatch_target_from_input(const std::optional<std::string>& input);
std::string_view id(DesktopNoteDispatchTarget target);
std::string_view label(DesktopNoteDispatchTarget target);

// The four services have their own numbering: Joplin is 0 here but 3 in DesktopNoteDispatchTarget,
// so a cast between the two enums picks the wrong target. The texts from `to_string` do equal the
// dispatch ids.
enum class DesktopExternalNoteTarget { Joplin, Flomo, Feishu, Notion };
std::string_view to_string(DesktopExternalNoteTarget target);

struct DesktopActionResult {
  bool ok = false;
  std::string message;
};

struct DesktopExportResult {
  bool ok = false;
  std::string message;
  std::string path;
};

struct DesktopSyncResult {
  bool ok = false;
  std::string message;
  std::string sync_status;
  std::optional<std::string> last_synced_at;
};

struct DesktopNoteExportResult {
  bool ok = false;
  std::string message;
  std::string path;
  std::string target;
  std::string target_label;
  std::optional<std::string> file_id;  // key left out when absent
};

struct DesktopNoteTargetTestResult {
  bool ok = false;
  std::string message;
  std::string target;
  std::optional<std::string> sent_at;
  std::optional<std::string> detail;
};

struct DesktopNoteTargetHealthResult {
  bool ok = false;
  std::string message;
  std::string target;
  bool reachable = false;
  std::optional<std::string> checked_at;
  std::optional<std::string> detail;
};

struct DesktopNotionPageRecord {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> last_edited_at;
};

struct DesktopJoplinNotebookRecord {
  std::string id;
  std::string title;
  std::optional<std::string> parent_id;
  std::string path;
  std::uint64_t depth = 0;
};

core::OrderedJson to_json(const DesktopActionResult& value);
core::OrderedJson to_json(const DesktopExportResult& value);
core::OrderedJson to_json(const DesktopSyncResult& value);
core::OrderedJson to_json(const DesktopNoteExportResult& value);
core::OrderedJson to_json(const DesktopNoteTargetTestResult& value);
core::OrderedJson to_json(const DesktopNoteTargetHealthResult& value);
core::OrderedJson to_json(const DesktopNotionPageRecord& value);
core::OrderedJson to_json(const DesktopJoplinNotebookRecord& value);

}  // namespace vessa::desktop_shell
