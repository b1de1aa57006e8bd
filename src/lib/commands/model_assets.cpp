// The local model asset commands.
#include "desktop_shell/base/model_assets.hpp"

#include "lib/commands/command_helpers.hpp"

namespace vessa::lib {
using namespace commands;
namespace assets = vessa::desktop_shell;

namespace {
// Turns a desktop shell result into a command's answer. An error is passed on as the command's own
// error, and a value goes through the assets::to_json overload for its type, so a new command can
// use this only if T has such an overload.
template <class T>
Result<OrderedJson> asset_answer(const Result<T>& result) {
  // Has to come before the dereference below, because *result holds a value only on success.
  if (!result) return core::fail(result.error());
  return assets::to_json(*result);
}
}  // namespace

void add_model_asset_commands(CommandTable& table) {
  table.add(command("desktop_download_ort_repository", text("repoId")).run([](const Text& repo) {
    return asset_answer(assets::desktop_download_ort_repository(repo));
  }));
  table.add(command("desktop_scan_ort_repository", text("rootPath")).run([](const Text& root) {
    return asset_answer(assets::desktop_scan_ort_repository(root));
  }));
  table.add(
      command("desktop_inspect_ort_assets").run([] { return asset_answer(assets::desktop_inspect_ort_assets()); }));
  table.add(
      command("desktop_probe_local_models").run([] { return asset_answer(assets::desktop_probe_local_models()); }));
}

}  // namespace vessa::lib
