#include "desktop_shell/note_export/helpers.hpp"

#include <cstdio>
#include <fstream>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/export_names.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace json = core::json;
namespace text = core::text;

namespace {
bool is_file_name_separator(char32_t c) {
  if (text::is_white_space(c) || c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case U'-': case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return false;
  }
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_bytes(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
}  // namespace

std::string note_packet_file_name(const DesktopNotePacketExportPayload& packet) {
  if (!packet.file_name) return "note.md";
  std::u32string out;
  bool last_separator = false;
  for (char32_t c : text::decode_utf8(*packet.file_name)) {
    if (is_file_name_separator(c)) {
      if (!last_separator) out.push_back(U'-');
      last_separator = true;
    } else {
      out.push_back(c);
      last_separator = false;
    }
  }
  auto start = out.find_first_not_of(U'-');
  if (start == std::u32string::npos) return "note.md";
  out = out.substr(start, out.find_last_not_of(U'-') - start + 1);
  if (out.size() > 140) out.resize(140);
  std::string name = cut_bytes(text::encode_utf8(out), 251);
  if (name.empty() || name == "." || name == "..") return "note.md";
  if (name.size() >= 3 && text::ascii_lower(name.substr(name.size() - 3)) == ".md") return name;
  return name + ".md";
}

std::string safe_name_part(std::string_view value) {
  auto bad = [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7F; };
  bool plain = !value.empty() && value != "." && value != ".." && value.find("..") == std::string_view::npos;
  for (unsigned char c : value) plain = plain && !bad(c);
  if (plain) return std::string(value);
  std::string out;
  char hex[4];
  for (unsigned char c : value) {
    if (bad(c) || c == '%' || c == '.') {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%00" : out;
}

std::string compact_markdown_value(std::string_view value) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : text::decode_utf8(value)) {
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

std::string note_heading(std::string_view value, std::string_view fallback) {
  std::string compact = compact_markdown_value(value);
  if (compact.empty()) return std::string(fallback);
  return text::take_chars(compact, 72);
}

core::Status make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out += items[i];
  }
  return out;
}

std::vector<std::string> folder_segments(std::string_view setting) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= setting.size()) {
    auto end = setting.find('/', start);
    std::string part(setting.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!text::is_blank(part) && part != "." && part != ".." && part.find('\\') == std::string::npos &&
        part.find('\0') == std::string::npos)
      kept.push_back(std::move(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kept;
}

// Through a temporary and a rename: an export stopped half-way leaves each file whole, old or new.
core::Status write_markdown(const fs::path& path, std::string_view data) {
  return core::files::write_file_atomic(path, data);
}

core::Status write_json_pretty(const fs::path& path, const core::OrderedJson& value) {
  std::string data;
  try {
    data = json::write_pretty(value);
  } catch (const std::exception& error) {
    return core::fail(error.what());
  }
  return write_markdown(path, data);
}

core::Status write_json_pretty(const fs::path& path, const core::Json& value) {
  std::string data;
  try {
    data = json::write_pretty(value);
  } catch (const std::exception& error) {
    return core::fail(error.what());
  }
  return write_markdown(path, data);
}

namespace {
void yaml(std::string& out, std::string_view key, const core::OrderedJson& value) {
  out.append(key);
  out += ": ";
  out += json::write_compact(value);
  out += '\n';
}
}  // namespace

void append_yaml_line(std::string& out, std::string_view key, std::string_view value) {
  yaml(out, key, core::OrderedJson(text::lossy_utf8(value)));
}
void append_yaml_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  yaml(out, key, value ? core::OrderedJson(text::lossy_utf8(*value)) : core::OrderedJson(nullptr));
}
void append_yaml_line(std::string& out, std::string_view key, const std::vector<std::string>& value) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& item : value) list.push_back(text::lossy_utf8(item));
  yaml(out, key, list);
}
void append_yaml_line(std::string& out, std::string_view key, bool value) { yaml(out, key, core::OrderedJson(value)); }
void append_yaml_line(std::string& out, std::string_view key, std::int64_t value) {
  yaml(out, key, core::OrderedJson(value));
}

namespace {
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string unquote(std::string value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    return value.substr(1, value.size() - 2);
  return value;
}
}  // namespace

std::map<std::string, std::string> parse_second_frontmatter(std::string_view input) {
  std::map<std::string, std::string> out;
  auto lines = split_lines(input);
  std::size_t open = 0;
  while (open < lines.size() && text::trim(lines[open]) != "---") ++open;
  if (open + 1 >= lines.size()) return out;
  for (std::size_t i = open + 1; i < lines.size() && text::trim(lines[i]) != "---"; ++i) {
    std::string_view line = text::trim(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    std::string value(text::trim(line.substr(colon + 1)));
    value = unquote(std::move(value));
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      std::string_view inner = std::string_view(value).substr(1, value.size() - 2);
      value = std::string(text::trim(inner.substr(0, inner.find(','))));
    }
    if (!key.empty()) out[key] = value;
  }
  return out;
}

std::pair<std::string, std::string> parse_frontmatter(std::string_view input) {
  if (!input.starts_with("---\n")) return {"", std::string(input)};
  // The shortest block followed by "\n---": the first such place after the opening line closes it.
  const std::size_t from = 4;
  const std::size_t close = input.find("\n---", from);
  if (close == std::string_view::npos) return {"", std::string(input)};
  std::string block(input.substr(from, close - from));
  std::size_t rest = close + 4;
  if (rest < input.size() && input[rest] == '\n') ++rest;
  return {block, std::string(input.substr(rest))};
}

std::map<std::string, std::string> parse_frontmatter_fields(std::string_view block) {
  std::map<std::string, std::string> out;
  for (auto line : split_lines(block)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    out[key] = unquote(std::string(text::trim(line.substr(colon + 1))));
  }
  return out;
}

std::string format_frontmatter_line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += ": ";
  if (value.empty()) return line + "\"\"";
  const bool quote = value.find_first_of(":#\"'\n\r\\") != std::string_view::npos || value.front() == '[';
  if (!quote) return line + std::string(value);
  line += '"';
  for (char c : value) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
  line += '"';
  return line;
}

void append_export_source_details(std::string& out, std::string_view label, const std::optional<std::string>& first,
                                  const std::optional<std::string>& second, std::string_view fallback) {
  out += "- ";
  out.append(label);
  out += "：";
  out += first && !text::is_blank(*first) ? *first : std::string(fallback);
  out += "\n- 来源 ID：";
  out += second && !text::is_blank(*second) ? *second : std::string("-");
  out += '\n';
}

void append_export_citations(std::string& out, const std::vector<viewpoint_store::DesktopLocalRagHitRecord>& citations) {
  if (citations.empty()) return;
  out += "\n\n## 引用链\n";
  std::size_t n = 0;
  for (const auto& hit : citations) {
    out += "\n" + std::to_string(++n) + ". `" + hit.citation + "`\n";
    out += "   - 类型：" + hit.kind + "\n";
    if (auto t = compact_markdown_value(hit.title); !t.empty()) out += "   - 标题：" + t + "\n";
    if (auto s = compact_markdown_value(hit.snippet); !s.empty()) out += "   - 片段：" + s + "\n";
    auto optional_line = [&](std::string_view label, const std::optional<std::string>& value) {
      if (value && !value->empty()) out += "   - " + std::string(label) + "：" + *value + "\n";
    };
    optional_line("来源类型", hit.source_type);
    optional_line("来源 ID", hit.source_id);
    optional_line("目标 ID", hit.target_id);
    optional_line("Block", hit.block_id);
  }
}

std::string build_obsidian_note_stem(std::string_view fallback, std::string_view title, std::string_view id) {
  std::string slug = slugify(compact_markdown_value(title));
  return (slug.empty() ? std::string(fallback) : slug) + "-" + safe_name_part(id);
}

std::vector<std::string> extract_image_keys_from_markdown(std::string_view markdown) {
  // `!\[([^\]]*)\]\(([^)]+)\)`, scanned by hand.
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = markdown.find("![", at)) != std::string_view::npos) {
    std::size_t close = markdown.find(']', at + 2);
    if (close == std::string_view::npos) break;
    if (close + 1 >= markdown.size() || markdown[close + 1] != '(') {
      at += 2;
      continue;
    }
    std::size_t end = markdown.find(')', close + 2);
    if (end == std::string_view::npos || end == close + 2) {
      at += 2;
      continue;
    }
    std::string target(text::trim(markdown.substr(close + 2, end - close - 2)));
    if (target.starts_with("http://") || target.starts_with("https://")) keys.push_back(std::move(target));
    at = end + 1;
  }
  return keys;
}

DesktopNoteTargetTestResult build_note_target_test_result(std::string target, bool ok, std::string message,
                                                          std::optional<std::string> detail) {
  return {ok, std::move(message), std::move(target), core::current_timestamp(), std::move(detail)};
}

DesktopNoteTargetHealthResult build_note_target_health_result(std::string target, bool ok, bool reachable,
                                                              std::string message, std::optional<std::string> detail) {
  return {ok, std::move(message), std::move(target), reachable, core::current_timestamp(), std::move(detail)};
}

}  // namespace vessa::desktop_shell::note_export
