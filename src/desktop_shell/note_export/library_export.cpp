// The whole-library export: folder, notes of the chosen layout, README, manifest and snapshots.
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/obsidian.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/storage_scan.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
using core::Json;

namespace {
std::string readme(bool vault, const DesktopExportSnapshot& s) {
  std::string out = vault ? "# vessamark Obsidian Vault\n\n- 目标：Obsidian Vault\n" : "# vessamark 本地导出\n\n- 目标：Markdown 文件目录\n";
  out += "- 观点：" + std::to_string(s.viewpoints.size()) + "\n";
  out += "- 批注：" + std::to_string(s.annotations.size()) + "\n";
  out += "- 闪卡：" + std::to_string(s.flashcards.size()) + "\n";
  out += "- 论文：" + std::to_string(s.papers.size()) + "\n";
  out += "- 图书：" + std::to_string(s.books.size()) + "\n";
  out += "- 文章：" + std::to_string(s.articles.size()) + "\n\n";
  out += vault ? "当前目录既可直接作为 Obsidian vault 打开，也保留了 `manifest.json` 与 `snapshots/*.json` "
                 "以继续支持恢复链；关键 note 正文会显式写出来源类型、来源 ID 与引用链。\n"
               : "观点与批注的 Markdown 会携带引用链，观点 / 批注 / 闪卡会显式写出来源类型与来源 "
                 "ID，方便在离线导出包里继续追溯本地证据。\n";
  out += "本次导出会保留本地优先资产，不会触碰云端状态。\n";
  return out;
}

Json manifest(bool vault, const std::string& db_path, const DesktopExportSnapshot& s) {
  Json counts = Json::object();
  counts["annotations"] = s.annotations.size();
  counts["articles"] = s.articles.size();
  counts["books"] = s.books.size();
  counts["flashcards"] = s.flashcards.size();
  counts["papers"] = s.papers.size();
  counts["viewpoints"] = s.viewpoints.size();
  Json snapshots = Json::object();
  for (const char* kind : {"annotations", "articles", "books", "flashcards", "papers", "viewpoints"})
    snapshots[kind] = std::string("snapshots/") + kind + ".json";
  snapshots["bundle"] = "snapshots/export-bundle.json";
  Json target = Json::object();
  target["format"] = vault ? "obsidian-vault" : "markdown-directory";
  target["id"] = vault ? "obsidian-vault" : "markdown-files";
  target["label"] = vault ? "Obsidian Vault" : "Markdown 文件";
  Json out = Json::object();
  out["counts"] = std::move(counts);
  out["dbPath"] = db_path;
  out["exportedAt"] = core::current_timestamp();
  // Through the generic value, so the keys stand in byte order at every level.
  out["preferences"] = Json::parse(to_json(s.preferences).dump());
  out["snapshots"] = std::move(snapshots);
  out["target"] = std::move(target);
  out["version"] = 2;
  return out;
}
}  // namespace

core::Result<DesktopNoteExportResult> desktop_export_markdown(const std::string& export_path,
                                                              const std::optional<std::string>& target) {
  const bool vault = target && core::text::trim(*target) == "obsidian-vault";
  auto lock = lock_shell_state();
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  state->storage.export_path = export_path;
  normalize_storage_paths(state->storage);

  const fs::path folder = fs::path(state->storage.export_path) /
                          (std::string(vault ? "obsidian-vault" : "export") + "-" + core::current_filename_stamp());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));

  // Every record of every kind; the exported preferences never carry a credential.
  auto snapshot = read_library_snapshot(state->storage.db_path, preferences_without_credentials(state->preferences));
  if (!snapshot) return core::fail(snapshot.error());
  fs::create_directories(folder / "snapshots", ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));

  auto written = vault ? write_obsidian_vault_export(folder, core::current_timestamp(), *snapshot)
                       : write_markdown_directory_export(folder, *snapshot);
  if (!written) return core::fail(written.error());

  const Json the_manifest = manifest(vault, state->storage.db_path, *snapshot);
  const fs::path snaps = folder / "snapshots";
  if (auto w = write_markdown(folder / "README.md", readme(vault, *snapshot)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(folder / "manifest.json", the_manifest); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "viewpoints.json", store::to_json(snapshot->viewpoints)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "annotations.json", store::to_json(snapshot->annotations)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "flashcards.json", store::to_json(snapshot->flashcards)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "papers.json", store::to_json(snapshot->papers)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "books.json", store::to_json(snapshot->books)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "articles.json", store::to_json(snapshot->articles)); !w) return core::fail(w.error());
  if (auto w = write_json_pretty(snaps / "export-bundle.json", to_json(*snapshot)); !w) return core::fail(w.error());

  state->storage.last_exported_at = core::current_timestamp();
  if (auto w = write_shell_state(std::move(*state)); !w) return core::fail(w.error());

  DesktopNoteExportResult result;
  result.ok = true;
  result.message = vault ? "本地资料已写出到 Obsidian vault 目录。" : "本地资料已导出到 Markdown 目录。";
  result.path = core::text::lossy_utf8(folder.string());
  result.target = vault ? "obsidian-vault" : "markdown-files";
  result.target_label = vault ? "Obsidian Vault" : "Markdown 文件";
  return result;
}

DesktopNoteExportSettings masked_note_export_settings(DesktopNoteExportSettings settings) {
  auto mask = [](std::string& secret) {
    if (!secret.empty()) secret = "********";
  };
  mask(settings.joplin.token);
  mask(settings.notion.token);
  mask(settings.flomo.webhook_url);
  mask(settings.feishu.webhook_url);
  return settings;
}

}  // namespace vessa::desktop_shell::note_export
