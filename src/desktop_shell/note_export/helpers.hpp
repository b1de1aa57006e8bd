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
#include "desktop_shell/base/settings_results.hpp"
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
// "key: value" with the value in double quotes when it holds ":", "#", a quote or a backslash, or when
// YAML 1.1 or 1.2 would read the plain text as anything else (another type, trimmed, or invalid).
std::string format_frontmatter_line(std::string_view key, std::string_view value);
// True when `value` written as a plain YAML scalar reads back, in YAML 1.1 and 1.2, as this very text.
bool yaml_plain_safe(std::string_view value);
// A YAML double-quoted scalar that reads back as `value`: quotes, backslashes, controls, DEL, C1
// controls, U+2028, U+2029, the byte-order mark, U+FFFE and U+FFFF escaped.
std::string yaml_double_quoted(std::string_view value);
// A tags value of an old front matter: kept as written when YAML reads it as meant (a plain text, or
// an inline list of plain items); an inline list is otherwise rebuilt from quoted items, any other
// text quoted.
std::string yaml_flow_list_or_text(std::string_view value);

// A one-line value inside a Markdown line (a heading, a list item): line breaks become spaces and the
// characters CommonMark, GFM or Obsidian would read as syntax are backslash-escaped, so the page shows
// the value itself.
std::string markdown_inline(std::string_view value);
// An Obsidian link to `folder/stem` shown as `label`: a wiki link, or a Markdown link when the label
// holds characters a wiki link cannot carry.
std::string obsidian_link(std::string_view folder, std::string_view stem, std::string_view label);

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
