// Files, exports and updates: arguments decoded in table order, then the operation.
#include <utility>

#include "desktop_shell/audio_cache.hpp"
#include "desktop_shell/cloud_wipe.hpp"
#include "desktop_shell/base/paths.hpp"
#include "desktop_shell/posters.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/base/settings_results.hpp"
#include "desktop_shell/updater.hpp"
#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "desktop_shell/base/database.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace shell = desktop_shell;

// A path argument: text without a NUL, which the file system would read as the path's end.
Result<std::string> path_arg(const Args& a, std::string_view key) {
  auto text = a.text(key);
  if (!text) return text;
  if (auto checked = viewpoint_store::check_path_argument(*text); !checked) return core::fail(checked.error());
  return text;
}

Result<std::vector<std::string>> path_list_arg(const Args& a, std::string_view key) {
  auto list = a.text_list(key);
  if (!list) return list;
  for (const auto& text : *list)
    if (auto checked = viewpoint_store::check_path_argument(text); !checked) return core::fail(checked.error());
  return list;
}
}  // namespace

void add_files_commands(CommandTable& table) {
  table.replace(sync("desktop_restore_markdown", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(import_path, path_arg(a, "importPath"));
    return record_json(shell::desktop_restore_markdown(import_path));
  }));
  table.replace(sync("desktop_export_poster_packet", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(export_path, path_arg(a, "exportPath"));
    shell::DesktopPosterExportPayload payload;
    VESSA_ARG(title, a.text("title"));
    VESSA_ARG(quote, a.text("quote"));
    VESSA_ARG(source_line, a.text("sourceLine"));
    VESSA_ARG(curator_label, a.text("curatorLabel"));
    VESSA_ARG(theme_id, a.text("themeId"));
    VESSA_ARG(share_url, a.text("shareUrl"));
    VESSA_ARG(desktop_url, a.text("desktopUrl"));
    VESSA_ARG(cloud_share_url, a.opt_text("cloudShareUrl"));
    VESSA_ARG(qr_svg, a.text("qrSvg"));
    payload = {std::move(title),     std::move(quote),       std::move(source_line),     std::move(curator_label),
               std::move(theme_id),  std::move(share_url),   std::move(desktop_url),     std::move(cloud_share_url),
               std::move(qr_svg),    {}};
    return record_json(shell::desktop_export_poster_packet(export_path, std::move(payload)));
  }));
  table.replace(sync("desktop_list_poster_exports", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(export_path, path_arg(a, "exportPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    auto records = shell::desktop_list_poster_exports(export_path, limit);
    if (!records) return core::fail(records.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& record : *records) out.push_back(shell::to_json(record));
    return out;
  }));
  table.replace(sync("desktop_open_path", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(path, path_arg(a, "path"));
    return record_json(shell::desktop_open_path(path));
  }));
  table.replace(sync("desktop_delete_paths", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(paths, path_list_arg(a, "paths"));
    return record_json(shell::desktop_delete_paths(paths));
  }));
  table.replace(sync("desktop_cache_audio_asset", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(cache_path, path_arg(a, "cachePath"));
    VESSA_ARG(track_id, a.text("trackId"));
    VESSA_ARG(audio_base64, a.text("audioBase64"));
    VESSA_ARG(mime_type, a.text("mimeType"));
    return record_json(shell::desktop_cache_audio_asset(cache_path, track_id, audio_base64, mime_type));
  }));
  table.replace(sync("desktop_wipe_cloud_data", [](const Args&) -> Result<OrderedJson> {
    return record_json(shell::desktop_wipe_cloud_data());
  }));
  table.replace(Command{"desktop_check_for_update", true, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          return record_json(shell::desktop_check_for_update());
                        }});
  table.replace(Command{"desktop_download_and_install_update", true,
                        [](const Args&, AppHandle& app) -> Result<OrderedJson> {
                          auto emit = app.emit;
                          auto installed = shell::desktop_download_and_install_update([emit](double fraction) {
                            if (emit) emit("desktop-update-progress", OrderedJson(fraction));
                          });
                          if (!installed) return core::fail(installed.error());
                          return OrderedJson(nullptr);
                        }});
}

}  // namespace vessa::lib
