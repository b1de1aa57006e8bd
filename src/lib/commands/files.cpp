// Files, posters, the cloud wipe and updates.
#include <utility>

#include "desktop_shell/audio_cache.hpp"
#include "desktop_shell/cloud_wipe.hpp"
#include "desktop_shell/base/paths.hpp"
#include "desktop_shell/posters.hpp"
#include "desktop_shell/base/settings_results.hpp"
#include "desktop_shell/updater.hpp"
#include "lib/commands/command_helpers.hpp"
#include "lib/commands/path_args.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace shell = desktop_shell;
}  // namespace

void add_update_commands(CommandTable& table) {
  // Registered as async so that the download and installation run on the task pool and do not hold
  // the calling thread. The call is answered once, at the end; progress travels separately as
  // events.
  table.add(async_command("desktop_download_and_install_update").run([](AppHandle& app) -> Result<OrderedJson> {
    // A copy of the function, so the progress callback does not depend on the AppHandle reference
    // it came from.
    auto emit = app.emit;
    auto installed = shell::desktop_download_and_install_update([emit](double fraction) {
      // An empty emit is skipped: the update then proceeds without progress events instead of
      // throwing std::bad_function_call.
      if (emit) emit("desktop-update-progress", OrderedJson(fraction));
    });
    if (!installed) return core::fail(installed.error());
    return OrderedJson(nullptr);
  }));
  table.add(
      async_command("desktop_check_for_update").run([] { return record_json(shell::desktop_check_for_update()); }));
}

void add_files_commands(CommandTable& table) {
  table.add(command("desktop_wipe_cloud_data").run([] { return record_json(shell::desktop_wipe_cloud_data()); }));
  // The paths go through path_list, not text_list, so whatever that reader refuses rejects the
  // call before the delete function is reached.
  table.add(command("desktop_delete_paths", path_list("paths")).run([](const TextList& paths) {
    return record_json(shell::desktop_delete_paths(paths));
  }));
  table.add(command("desktop_open_path", path("path")).run([](const Text& path) {
    return record_json(shell::desktop_open_path(path));
  }));
  table.add(
      command("desktop_cache_audio_asset", path("cachePath"), text("trackId"), text("audioBase64"), text("mimeType"))
          .run([](const Text& cache_path, const Text& track_id, const Text& audio_base64, const Text& mime_type) {
            // The last three arguments are all plain text, so a changed order would still compile;
            // keep declaration, parameters and call in step.
            return record_json(shell::desktop_cache_audio_asset(cache_path, track_id, audio_base64, mime_type));
          }));
  table.add(command("desktop_list_poster_exports", path("exportPath"), opt_u64("limit"))
                .run([](const Text& export_path, const OptU64& limit) -> Result<OrderedJson> {
                  // The limit is forwarded as an optional; an omitted one is left for the export
                  // listing to interpret, with no default chosen here.
                  auto records = shell::desktop_list_poster_exports(export_path, limit);
                  if (!records) return core::fail(records.error());
                  OrderedJson out = OrderedJson::array();
                  // One failed listing has already returned above, so this loop sees a complete
                  // list; no records gives an empty array, not null.
                  for (const auto& record : *records) out.push_back(shell::to_json(record));
                  return out;
                }));
  table.add(command("desktop_export_poster_packet", path("exportPath"), text("title"), text("quote"),
                    text("sourceLine"), text("curatorLabel"), text("themeId"), text("shareUrl"), text("desktopUrl"),
                    opt_text("cloudShareUrl"), text("qrSvg"))
                .run([](const Text& export_path, Text title, Text quote, Text source_line, Text curator_label,
                        Text theme_id, Text share_url, Text desktop_url, OptText cloud_share_url, Text qr_svg) {
                  // The payload is filled by position, so this order must follow the struct's
                  // fields. Nearly all values are strings: swapping title and quote would compile
                  // and export them in each other's place. The closing `{}` leaves the tenth field
                  // empty, since no argument supplies it. The handler takes these strings by
                  // value, which is what lets them be moved here.
                  shell::DesktopPosterExportPayload payload{std::move(title),       std::move(quote),
                                                            std::move(source_line), std::move(curator_label),
                                                            std::move(theme_id),    std::move(share_url),
                                                            std::move(desktop_url), std::move(cloud_share_url),
                                                            std::move(qr_svg),      {}};
                  // The export folder argument stays outside the payload and is passed on its own.
                  return record_json(shell::desktop_export_poster_packet(export_path, std::move(payload)));
                }));
}

}  // namespace vessa::lib
