// The target test (a built-in packet through a target's real writer) and the per-target health check.
#include <filesystem>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;

// Builds a small packet and sends it through the chosen target with the user's current settings.
// Two levels of failure are kept apart: unreadable settings fail the call, while an unknown target
// or a failed send gives a successful call whose result carries false and the reason.
core::Result<DesktopNoteTargetTestResult> desktop_send_note_target_test(const std::string& target_input) {
  auto settings = current_note_export_settings();
  if (!settings) return core::fail(settings.error());
  const std::string id(core::text::trim(target_input));
  // Checked before the folder is made, and it also lets the last branch below stand for "notion"
  // without a test of its own. A new target has to be added in both places.
  if (id != "joplin" && id != "flomo" && id != "feishu" && id != "notion")
    return build_note_target_test_result(id, false, "当前只支持测试发送到 Joplin / flomo / 飞书 / Notion。", std::nullopt);

  DesktopNotePacketExportPayload packet;
  // For "joplin" this gives "test-joplin", a kind that is distinct per target.
  packet.packet_kind = "test-" + id;
  packet.title = "vessamark Export Test \u00b7 " + id;
  packet.markdown = "# vessamark Export Test\n\n当前测试发送来自桌面设置。\n\n- target: " + id + "\n- sentAt: " +
                    core::current_timestamp();
  packet.tags = {"vessamark", "test-send"};
  packet.source_label = "desktop-settings/test-send";

  // The writers expect a folder for their record files. A fresh ULID in the name keeps two tests
  // from sharing one.
  const fs::path folder = fs::temp_directory_path() / ("vessa-note-target-test-" + core::new_ulid());
  std::error_code ec;
  fs::create_directories(folder, ec);
  core::Status written;
  // A folder that cannot be created becomes the outcome of the test, and nothing is sent.
  if (ec) {
    written = core::fail(core::files::os_error_text(ec.value()));
  } else if (id == "joplin") {
    written = write_note_packet_joplin_export(folder, packet, *settings);
  } else if (id == "flomo") {
    written = write_note_packet_flomo_export(folder, packet, *settings);
  } else if (id == "feishu") {
    written = write_note_packet_feishu_export(folder, packet, *settings);
  } else {
    written = write_note_packet_notion_export(folder, packet, *settings);
  }
  // Runs before the outcome is looked at, so the folder is removed after a failure too. Whatever
  // it leaves in ec is ignored: a leftover temporary folder does not change the verdict.
  fs::remove_all(folder, ec);
  if (!written) return build_note_target_test_result(id, false, written.error(), std::nullopt);
  return build_note_target_test_result(id, true, "测试发送完成，请到目标侧确认是否已收到。", std::nullopt);
}

// Picks the check by the trimmed name. As in the target test, only a failure to load the settings
// is an error of the call.
core::Result<DesktopNoteTargetHealthResult> desktop_check_note_target_health(const std::string& target_input) {
  auto settings = current_note_export_settings();
  if (!settings) return core::fail(settings.error());
  const std::string id(core::text::trim(target_input));
  if (id == "joplin") return check_joplin_target_health(*settings);
  if (id == "flomo") return check_flomo_target_health(*settings);
  if (id == "feishu") return check_feishu_target_health(*settings);
  if (id == "notion") return check_notion_target_health(*settings);
  return build_note_target_health_result(id, false, false, "当前只支持检查 Joplin / flomo / 飞书 目标。", std::nullopt);
}

}  // namespace vessa::desktop_shell::note_export
