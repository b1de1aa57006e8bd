// The local model asset commands.
#include "desktop_shell/base/model_assets.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {
namespace assets = vessa::desktop_shell;

void add_model_asset_commands(CommandTable& table) {
  table.replace(Command{"desktop_inspect_ort_assets", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          auto result = assets::desktop_inspect_ort_assets();
                          if (!result) return core::fail(result.error());
                          return assets::to_json(*result);
                        }});
  table.replace(Command{"desktop_scan_ort_repository", false, [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto root = args.text("rootPath");
                          if (!root) return core::fail(root.error());
                          auto result = assets::desktop_scan_ort_repository(*root);
                          if (!result) return core::fail(result.error());
                          return assets::to_json(*result);
                        }});
  table.replace(Command{"desktop_download_ort_repository", false,
                        [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto repo = args.text("repoId");
                          if (!repo) return core::fail(repo.error());
                          auto result = assets::desktop_download_ort_repository(*repo);
                          if (!result) return core::fail(result.error());
                          return assets::to_json(*result);
                        }});
  table.replace(Command{"desktop_probe_local_models", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          auto result = assets::desktop_probe_local_models();
                          if (!result) return core::fail(result.error());
                          return assets::to_json(*result);
                        }});
}

}  // namespace vessa::lib
