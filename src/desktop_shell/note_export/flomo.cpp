// The flomo target: the note's Markdown posted to the user's incoming webhook.
#include "desktop_shell/note_export/services.hpp"
#include "desktop_shell/note_export/webhook.hpp"

namespace vessa::desktop_shell::note_export {
namespace {
// One set of texts for both functions below, filled by position, so a new or moved field in
// WebhookTarget needs the same change here.
const WebhookTarget kFlomo{
    "flomo", "flomo-request.json", "# vessamark -> flomo",
    "flomo 目标当前未启用，请先在桌面设置中打开 flomo Incoming Webhook。",
    "flomo webhook URL 为空，请先在桌面设置中填写 flomo Incoming Webhook URL。",
    "flomo webhook failed: HTTP ",
    "flomo Incoming Webhook 当前未启用。", "flomo Webhook URL 为空。", "flomo Webhook URL 只支持 http / https。",
    "flomo Webhook 已配置，可执行测试发送确认写入。"};
}  // namespace

// The body has a single field, content, holding the Markdown alone: the title is not added, so it
// reaches flomo just when the Markdown itself contains it. The whole packet is still passed on
// beside the body.
core::Status write_note_packet_flomo_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                            const DesktopNoteExportSettings& settings) {
  return write_webhook_export(kFlomo, settings.flomo.enabled, settings.flomo.webhook_url,
                              core::Json{{"content", packet.markdown}}, folder, packet);
}

// Reads the same two settings as the export, so the check and the export judge one configuration.
DesktopNoteTargetHealthResult check_flomo_target_health(const DesktopNoteExportSettings& settings) {
  return check_webhook_health(kFlomo, settings.flomo.enabled, settings.flomo.webhook_url);
}
}  // namespace vessa::desktop_shell::note_export
