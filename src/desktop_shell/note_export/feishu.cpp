// The Feishu target: title and Markdown posted as a text message to the group bot's webhook.
#include "desktop_shell/note_export/services.hpp"
#include "desktop_shell/note_export/webhook.hpp"

namespace vessa::desktop_shell::note_export {
namespace {
// Shared by the export and the health check, so both speak of the same target with the same texts.
// The fields are filled by position: their order must match the declaration of WebhookTarget.
const WebhookTarget kFeishu{
    "feishu", "feishu-request.json", "# vessamark -> 飞书",
    "飞书机器人目标当前未启用，请先在桌面设置中打开飞书机器人 Webhook。",
    "飞书机器人 Webhook URL 为空，请先在桌面设置中填写飞书机器人 Webhook URL。",
    "feishu webhook failed: HTTP ",
    "飞书机器人 Webhook 当前未启用。", "飞书机器人 Webhook URL 为空。", "飞书机器人 Webhook URL 只支持 http / https。",
    "飞书机器人 Webhook 已配置，可执行测试发送确认写入。"};
}  // namespace

core::Status write_note_packet_feishu_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings) {
  // A title "A" with body "B" gives content.text "A", a blank line, then "B", next to msg_type
  // "text". The text sits one level down, inside content.
  core::Json body = core::Json::object();
  body["content"] = core::Json{{"text", packet.title + "\n\n" + packet.markdown}};
  body["msg_type"] = "text";
  return write_webhook_export(kFeishu, settings.feishu.enabled, settings.feishu.webhook_url, body, folder, packet);
}

// Passes the same switch and URL as the export does, but no packet and no folder.
DesktopNoteTargetHealthResult check_feishu_target_health(const DesktopNoteExportSettings& settings) {
  return check_webhook_health(kFeishu, settings.feishu.enabled, settings.feishu.webhook_url);
}
}  // namespace vessa::desktop_shell::note_export
