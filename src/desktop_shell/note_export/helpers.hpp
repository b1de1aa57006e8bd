#pragma once
// Helpers every note-export writer shares: file names, one-line texts, whole-file writers, front-matter
// lines of both styles, the front-matter readers, source lines and the citations section.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/settings_results.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::desktop_shell::note_export {

// The note's file name from `fileName`: separators run together into "-", ends trimmed, 140 characters
// and at most 251 bytes (so with ".md" it fits a file name), ".md" added unless present; "note.md" when
// nothing usable remains. Control characters count as separators.
std::string note_packet_file_name(const DesktopNotePacketExportPayload& packet);
// A record id or packet kind made fit to stand in a file name: a plain name is kept; otherwise "/", "\",
// "%", NUL and control characters become "%XX", and a name of dots has them encoded.
std::string safe_name_part(std::string_view text);

std::string compact_markdown_value(std::string_view text);
std::string note_heading(std::string_view text, std::string_view fallback);

// Whole-file writes, created or replaced in one write; no folder is created.
core::Status write_markdown(const std::filesystem::path& path, std::string_view text);
core::Status write_json_pretty(const std::filesystem::path& path, const core::OrderedJson& value);
core::Status write_json_pretty(const std::filesystem::path& path, const core::Json& value);

// Creates the folder with its missing parents; the system's text on failure.
core::Status make_folder(const std::filesystem::path& path);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// The "/"-separated segments of a relative folder setting that can name a folder: blank, ".", ".." and
// segments holding a backslash or NUL are dropped, so the folder always stays inside its parent.
std::vector<std::string> folder_segments(std::string_view setting);

// "key: <compact JSON>\n".
void append_yaml_line(std::string& out, std::string_view key, std::string_view value);
void append_yaml_line(std::string& out, std::string_view key, const std::optional<std::string>& value);
void append_yaml_line(std::string& out, std::string_view key, const std::vector<std::string>& value);
void append_yaml_line(std::string& out, std::string_view key, bool value);
void append_yaml_line(std::string& out, std::string_view key, std::int64_t value);

// The first "---" fenced block of a text as a key/value map (quotes dropped, an inline list gives its
// first element).
std::map<std::string, std::string> parse_second_frontmatter(std::string_view text);
// A block that begins the text ("---\n...\n---"): the block and the body after it.
std::pair<std::string, std::string> parse_frontmatter(std::string_view text);
std::map<std::string, std::string> parse_frontmatter_fields(std::string_view block);
// "key: value" with the value quoted when YAML would misread it; inside quotes the backslash, the double
// quote and line breaks are escaped.
std::string format_frontmatter_line(std::string_view key, std::string_view value);

void append_export_source_details(std::string& out, std::string_view label, const std::optional<std::string>& first,
                                  const std::optional<std::string>& second, std::string_view fallback);
void append_export_citations(std::string& out, const std::vector<viewpoint_store::DesktopLocalRagHitRecord>& citations);
std::string build_obsidian_note_stem(std::string_view fallback, std::string_view title, std::string_view id);
// http(s) image targets of Markdown image references, in order, repeats kept.
std::vector<std::string> extract_image_keys_from_markdown(std::string_view markdown);

DesktopNoteTargetTestResult build_note_target_test_result(std::string target, bool ok, std::string message,
                                                          std::optional<std::string> detail);
DesktopNoteTargetHealthResult build_note_target_health_result(std::string target, bool ok, bool reachable,
                                                              std::string message, std::optional<std::string> detail);

}  // namespace vessa::desktop_shell::note_export
