/*
 * Declares what the note export offers for the outside targets, in three kinds of function.
 * Writers take a working folder, a packet and the note settings and report failure through a
 * Status. Health checks take only the settings and put their verdict into the result itself. The
 * entry points that take a target name load the settings themselves and pass them on to the writer
 * or check that matches.
 */
#pragma once
// The outside note targets: Notion pages, Feishu and flomo webhooks, their health checks, the target
// test and the Notion page list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell::note_export {

// "https://api.notion.com/v1"; VESSA_NOTION_BASE_URL replaces it in tests.
std::string notion_base_url();
void notion_headers(core::http::Request& request, std::string_view token);
// Takes the action as text so that one function can word the error for different calls.
std::string notion_response_error_message(const core::http::Response& response, std::string_view action);
core::Json notion_plain_text_blocks(std::string_view markdown);
std::optional<DesktopNotionPageRecord> notion_page_record(const core::Json& result);
// "404 Not Found".
std::string status_with_reason(long status);

// The writers share one signature, so the target test can choose among them by name. An empty
// Status means success, and the error text of a failed one is shown to the user by that test.
core::Status write_note_packet_notion_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings);
core::Status write_note_packet_flomo_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                            const DesktopNoteExportSettings& settings);
core::Status write_note_packet_feishu_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings);

// There is no error channel here: a disabled or badly configured target is an ordinary result that
// says so.
DesktopNoteTargetHealthResult check_flomo_target_health(const DesktopNoteExportSettings& settings);
DesktopNoteTargetHealthResult check_feishu_target_health(const DesktopNoteExportSettings& settings);
DesktopNoteTargetHealthResult check_notion_target_health(const DesktopNoteExportSettings& settings);

core::Result<std::vector<DesktopNotionPageRecord>> desktop_list_notion_pages();
// Fails only when the settings cannot be loaded. An unknown target or a refused message comes back
// as a normal result marked as not ok.
core::Result<DesktopNoteTargetTestResult> desktop_send_note_target_test(const std::string& target);
// The name is trimmed and then compared exactly, so " flomo " is accepted and "Flomo" is not.
core::Result<DesktopNoteTargetHealthResult> desktop_check_note_target_health(const std::string& target);

}  // namespace vessa::desktop_shell::note_export

namespace vessa::desktop_shell::note_export {
// Joplin.
core::Result<std::string> detect_joplin_base_url(const std::string& configured);
std::vector<std::string> build_joplin_tag_titles(const DesktopNotePacketExportPayload& packet, std::string_view prefix);
std::optional<std::string> find_joplin_tag_id(const core::Json& body, const std::string& title);
// The note's body: a front matter by the mode ("rich", "minimal", any other none) above the Markdown.
std::string joplin_note_body(const DesktopNotePacketExportPayload& packet, const std::string& mode, const std::string& tag_line);
core::Status write_note_packet_joplin_export(const std::filesystem::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings);
DesktopNoteTargetHealthResult check_joplin_target_health(const DesktopNoteExportSettings& settings);
core::Result<std::vector<DesktopJoplinNotebookRecord>> list_joplin_notebooks_internal(const DesktopNoteExportSettings& settings);
}  // namespace vessa::desktop_shell::note_export
