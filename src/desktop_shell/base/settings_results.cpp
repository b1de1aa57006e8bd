/*
 * Maps note targets to their ids and labels and back, and turns result records into JSON objects.
 * One table ties each dispatch target to its id and label, so parsing and both lookups read the
 * same rows. The JSON writers fill an ordered object, so the order of the assignments is the order
 * of the keys. An absent optional still gets its key through or_null, except the export result's
 * file id. Nothing here keeps state.
 */
#include "desktop_shell/base/settings_results.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace vessa::desktop_shell {
using core::OrderedJson;

namespace {
// The views refer to string literals, so what `id` and `label` return stays valid for the life of
// the program.
struct TargetInfo {
  DesktopNoteDispatchTarget target;
  std::string_view id;
  std::string_view label;
};

// One row per enumerator. With a row short, the array would be padded with an entry of value 0
// (CurrentWorkspace) and an empty id, which blank input would then match.
constexpr std::array<TargetInfo, 7> kTargets{{
    {DesktopNoteDispatchTarget::CurrentWorkspace, "current-workspace", "当前工作区"},
    {DesktopNoteDispatchTarget::MarkdownFiles, "markdown-files", "Markdown 文件"},
    {DesktopNoteDispatchTarget::ObsidianVault, "obsidian-vault", "Obsidian Vault"},
    {DesktopNoteDispatchTarget::Joplin, "joplin", "Joplin"},
    {DesktopNoteDispatchTarget::Flomo, "flomo", "flomo"},
    {DesktopNoteDispatchTarget::Feishu, "feishu", "飞书"},
    {DesktopNoteDispatchTarget::Notion, "notion", "Notion"},
}};

const TargetInfo& info(DesktopNoteDispatchTarget target) {
  for (const auto& entry : kTargets)
    if (entry.target == target) return entry;
  // Row 1 is MarkdownFiles, the same fallback that parsing uses. Rows are otherwise found by
  // value, so this index is the one place that depends on their order.
  return kTargets[1];
}

}  // namespace

// Case matters: " joplin " gives Joplin, but "Joplin" gives MarkdownFiles. The caller cannot tell
// an unknown id from a deliberate "markdown-files".
DesktopNoteDispatchTarget note_dispatch_target_from_input(const std::optional<std::string>& input) {
  if (!input) return DesktopNoteDispatchTarget::MarkdownFiles;
  std::string_view trimmed = core::text::trim(*input);
  for (const auto& entry : kTargets)
    if (trimmed == entry.id) return entry.target;
  return DesktopNoteDispatchTarget::MarkdownFiles;
}

std::string_view id(DesktopNoteDispatchTarget target) { return info(target).id; }
std::string_view label(DesktopNoteDispatchTarget target) { return info(target).label; }

std::string_view to_string(DesktopExternalNoteTarget target) {
  switch (target) {
    case DesktopExternalNoteTarget::Joplin: return "joplin";
    case DesktopExternalNoteTarget::Flomo: return "flomo";
    case DesktopExternalNoteTarget::Feishu: return "feishu";
    case DesktopExternalNoteTarget::Notion: return "notion";
  }
  // Reached only by a value outside the four enumerators, since the switch covers them all.
  return "joplin";
}

OrderedJson to_json(const DesktopActionResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  return out;
}

OrderedJson to_json(const DesktopExportResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  out["path"] = value.path;
  return out;
}

OrderedJson to_json(const DesktopSyncResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  out["syncStatus"] = value.sync_status;
  out["lastSyncedAt"] = core::json::or_null(value.last_synced_at);
  return out;
}

OrderedJson to_json(const DesktopNoteExportResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  out["path"] = value.path;
  out["target"] = value.target;
  out["targetLabel"] = value.target_label;
  if (value.file_id) out["fileId"] = *value.file_id;
  return out;
}

OrderedJson to_json(const DesktopNoteTargetTestResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  out["target"] = value.target;
  out["sentAt"] = core::json::or_null(value.sent_at);
  out["detail"] = core::json::or_null(value.detail);
  return out;
}

OrderedJson to_json(const DesktopNoteTargetHealthResult& value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = value.ok;
  out["message"] = value.message;
  out["target"] = value.target;
  out["reachable"] = value.reachable;
  out["checkedAt"] = core::json::or_null(value.checked_at);
  out["detail"] = core::json::or_null(value.detail);
  return out;
}

OrderedJson to_json(const DesktopNotionPageRecord& value) {
  OrderedJson out = OrderedJson::object();
  out["id"] = value.id;
  out["title"] = value.title;
  out["url"] = core::json::or_null(value.url);
  out["lastEditedAt"] = core::json::or_null(value.last_edited_at);
  return out;
}

OrderedJson to_json(const DesktopJoplinNotebookRecord& value) {
  OrderedJson out = OrderedJson::object();
  out["id"] = value.id;
  out["title"] = value.title;
  out["parentId"] = core::json::or_null(value.parent_id);
  out["path"] = value.path;
  out["depth"] = value.depth;
  return out;
}

}  // namespace vessa::desktop_shell
