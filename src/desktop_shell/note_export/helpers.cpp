/*
 * Turns packet values, settings and note text into the names, YAML lines, Markdown and files that
 * the export targets need. Text is fitted to its destination on the way out: names lose or encode
 * path characters, frontmatter goes through the YAML quoting functions, and body text through
 * markdown_inline or a code span. The frontmatter readers go the other way with a small line-based
 * parse, not a full YAML one. The file writers end in one atomic write and report failure as a
 * core::Status. The functions share no state, so none has to be called before another.
 */
#include "desktop_shell/note_export/helpers.hpp"

#include <algorithm>
#include <cctype>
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
// The hyphen counts as a separator too, so that "a - b" is one run and becomes "a-b", not "a---b".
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
  // The byte at `end` is the first one cut off. While it is a UTF-8 continuation byte the cut
  // would split a character, so it moves back. Reading s[end] is in range because the size is
  // greater than the limit here.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
}  // namespace

// Replaces each run of separators with one hyphen, trims hyphens at both ends, limits the length
// and makes sure of an ".md" ending. "a / b?.md" becomes "a-b-.md". A missing name, or one with
// nothing left after trimming, gives "note.md".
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
  // 251 bytes plus ".md" is 254, within the 255 bytes common file systems allow for a name. The
  // limit of 140 characters is not enough alone: 140 CJK characters take 420 bytes and are cut
  // here to 83 characters, 249 bytes.
  std::string name = cut_bytes(text::encode_utf8(out), 251);
  // A name such as "./" has become "." by now, which would mean the folder itself.
  if (name.empty() || name == "." || name == "..") return "note.md";
  // The ending is compared in lower case, so "A.MD" is kept and does not become "A.MD.md".
  if (name.size() >= 3 && text::ascii_lower(name.substr(name.size() - 3)) == ".md") return name;
  return name + ".md";
}

std::string safe_name_part(std::string_view value) {
  // A plain name stays as it was; any other has its dots and "%" encoded too, so that the encoded form
  // never reads as a path.
  if (!value.empty() && value.find("..") == std::string_view::npos && portable_name_part(value) == value)
    return std::string(value);
  // "%" is encoded along with the dots so that a literal "%2E" in the value stays distinct from an
  // encoded dot: "..%2E" becomes "%2E%2E%252E" before portable_name_part sees it.
  std::string pre;
  for (char c : value) {
    if (c == '%')
      pre += "%25";
    else if (c == '.')
      pre += "%2E";
    else
      pre += c;
  }
  return portable_name_part(pre);
}

// Folds each run of white space, line breaks included, into one space and drops it at both ends: "
// a \n b " becomes "a b".
std::string compact_markdown_value(std::string_view value) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : text::decode_utf8(value)) {
    if (text::is_white_space(c)) {
      // White space is only remembered, and written when another character follows. That drops
      // trailing space, and the test for an empty output drops leading space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

// The fallback is for a value that is empty or all white space; it is returned as given, without
// the limit of 72 characters.
std::string note_heading(std::string_view value, std::string_view fallback) {
  std::string compact = compact_markdown_value(value);
  if (compact.empty()) return std::string(fallback);
  return text::take_chars(compact, 72);
}

// A folder that already exists is no error, so calling this again for the same path succeeds.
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

// Splits a folder setting at "/" and drops the parts that could leave or blur the path:
// "/Notes//../Work" gives "Notes" and "Work". Blank parts, "." and "..", and parts with a
// backslash or a zero byte go. The result may be empty. Kept parts are not trimmed.
std::vector<std::string> folder_segments(std::string_view setting) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  // `start` may equal the size: a setting that ends in "/" yields one last empty part, which the
  // filter drops.
  while (start <= setting.size()) {
    auto end = setting.find('/', start);
    std::string part(setting.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!text::is_blank(part) && part != "." && part != ".." && part.find('\\') == std::string::npos &&
        part.find('\0') == std::string::npos)
      kept.push_back(cut_bytes(part, 255));  // a longer folder name cannot be made
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kept;
}

// Through a temporary and a rename: an export stopped half-way leaves each file whole, old or new.
core::Status write_markdown(const fs::path& path, std::string_view data) {
  return core::files::write_file_atomic(path, data);
}

// The text is built in full before the file is touched, so a value that cannot be serialised
// returns a failed status and leaves an existing file as it was.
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
// Characters a YAML stream cannot carry raw (or that YAML 1.1 reads as line breaks): C0 controls, DEL,
// C1 controls, U+2028, U+2029, the byte-order mark, U+FFFE and U+FFFF.
bool yaml_needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}

void append_u_escape(std::string& out, char32_t c) {
  char hex[12];
  // The callers pass code points up to U+FFFF, for which four hex digits are enough; a higher one
  // would need a different escape form.
  std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
  out += hex;
}

// Writes one "key: value" line with the value as compact JSON, which YAML reads as flow style. The
// key is written as it is, so callers must pass one that needs no quoting.
void yaml(std::string& out, std::string_view key, const core::OrderedJson& value) {
  out.append(key);
  out += ": ";
  // JSON leaves DEL, C1 controls and the separators raw; a "\uXXXX" escape is JSON and YAML alike.
  const std::string literal = json::write_compact(value);
  // A quick byte test: 0x7F is DEL, 0xC2 leads the C1 controls, 0xE2 leads U+2028 and U+2029, 0xEF
  // leads U+FEFF, U+FFFE and U+FFFF. Other characters share these lead bytes; they take the slower
  // path and come out unchanged.
  if (literal.find_first_of("\x7F\xC2\xE2\xEF") == std::string::npos) {
    out += literal;
  } else {
    for (char32_t c : text::decode_utf8(literal)) {
      if (c >= 0x7F && yaml_needs_escape(c))
        append_u_escape(out, c);
      else
        text::append_utf8(out, c);
    }
  }
  out += '\n';
}

// YAML 1.1 readers turn these bare words into booleans or null, in several letter cases, so "No"
// has to match as well as "no".
bool is_yaml_keyword(std::string_view value) {
  static const char* const kWords[] = {"y", "n", "yes", "no", "true", "false", "on", "off", "null"};
  const std::string lower = text::ascii_lower(value);
  for (const char* word : kWords)
    if (lower == word) return true;
  return false;
}
}  // namespace

// True when the bare text would be read back as this same string. The test is stricter than YAML
// itself: a "no" costs a pair of quotes, while a wrong "yes" would change the value.
bool yaml_plain_safe(std::string_view value) {
  if (value.empty() || !text::is_valid_utf8(value)) return false;
  // Indicators, and the first characters of numbers, dates, ".inf", "<<", "=" and "~".
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` .+=<~").find(value.front()) != std::string_view::npos) return false;
  // Catches numbers and dates such as "12" or "2024-01-01", and with them harmless texts such as
  // "3 ideas".
  if (value.front() >= '0' && value.front() <= '9') return false;
  // A trailing space would be lost on reading, and a trailing colon would make the text a mapping
  // key.
  if (value.back() == ' ' || value.back() == ':') return false;
  // In a bare value ": " starts a mapping and " #" starts a comment; "a:b" and "a#b" pass.
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return false;
  if (is_yaml_keyword(value)) return false;
  for (char32_t c : text::decode_utf8(value))
    if (yaml_needs_escape(c)) return false;
  return true;
}

// Invalid UTF-8 is replaced first, so decoding meets well-formed text and the result can stand in
// a YAML stream.
std::string yaml_double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char32_t c : text::decode_utf8(text::lossy_utf8(value))) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (yaml_needs_escape(c)) {
          char hex[12];
          if (c < 0x100)
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
          else
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
          out += hex;
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

// Invalid UTF-8 is replaced before the text enters the JSON value, here and in the overloads for
// optional text and lists.
void append_yaml_line(std::string& out, std::string_view key, std::string_view value) {
  yaml(out, key, core::OrderedJson(text::lossy_utf8(value)));
}
// An absent value is written as null, an empty one as "", so a reader can tell them apart.
void append_yaml_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  yaml(out, key, value ? core::OrderedJson(text::lossy_utf8(*value)) : core::OrderedJson(nullptr));
}
void append_yaml_line(std::string& out, std::string_view key, const std::vector<std::string>& value) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& item : value) list.push_back(text::lossy_utf8(item));
  yaml(out, key, list);
}
// Pass text as a string_view: among these overloads a bare string literal converts to bool first
// and would land here.
void append_yaml_line(std::string& out, std::string_view key, bool value) { yaml(out, key, core::OrderedJson(value)); }
void append_yaml_line(std::string& out, std::string_view key, std::int64_t value) {
  yaml(out, key, core::OrderedJson(value));
}

namespace {
// The lines are views into `s` and last no longer than its buffer. "a\r\nb\n" gives "a", "b" and
// an empty last line; empty input gives one empty line.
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

// Removes one matching pair of quotes. Escapes inside stay as written, and the size test keeps a
// lone quote from counting as both ends.
std::string unquote(std::string value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    return value.substr(1, value.size() - 2);
  return value;
}
}  // namespace

// Reads the block after the first line that trims to "---", wherever it stands, up to the next
// such line or the end of the input. Of a repeated key the last value stays.
std::map<std::string, std::string> parse_second_frontmatter(std::string_view input) {
  std::map<std::string, std::string> out;
  auto lines = split_lines(input);
  std::size_t open = 0;
  while (open < lines.size() && text::trim(lines[open]) != "---") ++open;
  // Covers both no "---" at all and one on the last line, with nothing after it.
  if (open + 1 >= lines.size()) return out;
  for (std::size_t i = open + 1; i < lines.size() && text::trim(lines[i]) != "---"; ++i) {
    std::string_view line = text::trim(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    // The first colon splits the line, so a value may hold more of them: "at: 10:30" gives
    // "10:30".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    std::string value(text::trim(line.substr(colon + 1)));
    value = unquote(std::move(value));
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      std::string_view inner = std::string_view(value).substr(1, value.size() - 2);
      // Of a list the first item stands for the whole: "[a, b]" gives "a", and "[]" gives an empty
      // value.
      value = std::string(text::trim(inner.substr(0, inner.find(','))));
    }
    if (!key.empty()) out[key] = value;
  }
  return out;
}

// Returns the block without its "---" lines, then the body. Unlike parse_second_frontmatter it
// needs "---\n" as the very first bytes; otherwise, or when nothing closes the block, the first
// part is empty and the second is the whole input.
std::pair<std::string, std::string> parse_frontmatter(std::string_view input) {
  if (!input.starts_with("---\n")) return {"", std::string(input)};
  // The shortest block followed by "\n---": the first such place after the opening line closes it.
  const std::size_t from = 4;
  const std::size_t close = input.find("\n---", from);
  if (close == std::string_view::npos) return {"", std::string(input)};
  std::string block(input.substr(from, close - from));
  // Steps over the newline and three hyphens, then over one line break. For "---\na: 1\n---\nbody"
  // the close is at 8, the block is "a: 1" and the body starts at 13.
  std::size_t rest = close + 4;
  if (rest < input.size() && input[rest] == '\n') ++rest;
  return {block, std::string(input.substr(rest))};
}

// Takes the block from parse_frontmatter. A list stays whole as text, "[a, b]", where
// parse_second_frontmatter keeps the first item.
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
  // The target's own rule quotes colons, number signs, quotes and a leading "["; every value that YAML
  // would read as anything but this very text is quoted too.
  const bool quote = value.find_first_of(":#\"'\\") != std::string_view::npos || !yaml_plain_safe(value);
  return line + (quote ? yaml_double_quoted(value) : std::string(value));
}

// Keeps a one-line list as a list instead of quoting it into a string. "[a, b]" comes back
// unchanged; "[a, #b]" becomes ["a", "#b"], since a bare "#b" would start a comment.
std::string yaml_flow_list_or_text(std::string_view value) {
  if (yaml_plain_safe(value)) return std::string(value);
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return yaml_double_quoted(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  // An empty list has no items to check and is kept as it is.
  if (text::is_blank(inner)) return std::string(value);
  std::vector<std::string> items;
  bool raw = true;
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(',', start);
    std::string item(text::trim(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    // Brackets and braces inside an item are fine in a bare value but are syntax within a flow
    // list. One unfit item is enough to have all items quoted.
    raw = raw && yaml_plain_safe(item) && item.find_first_of("[]{}") == std::string::npos;
    items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (raw) return std::string(value);
  std::vector<std::string> quoted;
  // Quotes an item already had are taken off first, so that 'a' becomes "a" and not "'a'".
  for (auto& item : items) quoted.push_back(yaml_double_quoted(unquote(std::move(item))));
  return "[" + join(quoted, ", ") + "]";
}

// Escapes what Markdown or Obsidian would read as syntax and turns line breaks into spaces, so the
// value stays on one line. Several characters are escaped just where their neighbours give them a
// meaning, which keeps ordinary text readable.
std::string markdown_inline(std::string_view value) {
  // Most values hold none of the characters that can be syntax.
  if (value.find_first_of("\\`*[]<~$_#^%=&\r\n") == std::string_view::npos && text::is_valid_utf8(value))
    return std::string(value);
  const std::u32string chars = text::decode_utf8(text::lossy_utf8(value));
  // Past the end this gives 0, which `word` rejects, so the end of the text counts as a word's
  // edge.
  auto at = [&](std::size_t i) -> char32_t { return i < chars.size() ? chars[i] : 0; };
  // Non-ASCII characters such as CJK count as word characters. The test for c < 0x80 must come
  // before ispunct, which is undefined for values beyond the range of unsigned char.
  auto word = [](char32_t c) { return c != 0 && !text::is_white_space(c) && !(c < 0x80 && std::ispunct(static_cast<int>(c))); };
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const char32_t before = i ? chars[i - 1] : 0;
    bool escape = false;
    switch (c) {
      case '\r':
        // Skips the "\r" of a "\r\n" pair so that the pair gives one space; a lone "\r" falls
        // through and gives its own.
        if (at(i + 1) == '\n') continue;
        [[fallthrough]];
      case '\n':
        out += ' ';
        continue;
      case '\\': case '`': case '*': case '[': case ']': case '<': case '~': case '$':
        escape = true;
        break;
      case '_':  // emphasis only at a word's edge
        // "snake_case" stays as it is, "_x_" becomes "\_x\_".
        escape = !word(before) || !word(at(i + 1));
        break;
      case '#': {  // a heading's closing run, or a tag
        bool closing = true;
        // True when nothing but "#" and spaces follow up to the end. So "C#" is escaped as a
        // possible closing run, while "a#b" is not.
        for (std::size_t k = i; k < chars.size() && closing; ++k) closing = chars[k] == '#' || chars[k] == ' ';
        escape = before == 0 || text::is_white_space(before) || closing;
        break;
      }
      case '^':  // a block id
        escape = before == 0 || text::is_white_space(before);
        break;
      case '%': case '=':  // comments and highlights come in pairs
        // "50%" stays; in "%%" each sign sees its twin and both are escaped.
        escape = before == c || at(i + 1) == c;
        break;
      case '&': {  // an entity reference
        std::size_t k = i + 1;
        while (k < chars.size() && (chars[k] == '#' || (chars[k] < 0x80 && std::isalnum(static_cast<int>(chars[k]))))) ++k;
        // At least one character must stand between "&" and ";": "&amp;" is escaped, "R&D" and
        // "&;" are not.
        escape = k > i + 1 && at(k) == ';';
        break;
      }
      default:
        break;
    }
    if (escape) out += '\\';
    text::append_utf8(out, c);
  }
  return out;
}

// Prefers a wiki link: folder "Notes", stem "a" and label "A" give [[Notes/a|A]]. When label or
// target holds wiki syntax, which has no escape here, it writes a Markdown link instead: label "A
// [1]" gives [A \[1\]](<Notes/a.md>). That form names the file with its ".md".
std::string obsidian_link(std::string_view folder, std::string_view stem, std::string_view label) {
  const std::string target = std::string(folder) + "/" + std::string(stem);
  constexpr std::string_view kWikiSyntax = "[]|#^\n\r";
  if (label.find_first_of(kWikiSyntax) == std::string_view::npos &&
      std::string_view(target).find_first_of(kWikiSyntax) == std::string_view::npos)
    return "[[" + target + "|" + std::string(label) + "]]";
  std::string destination;
  for (char c : target) {
    // The destination stands in angle brackets, which lets it hold spaces; these characters would
    // end it or act as escapes. A line break is not allowed there and becomes a space.
    if (c == '<' || c == '>' || c == '\\') destination += '\\';
    destination += c == '\n' || c == '\r' ? ' ' : c;
  }
  return "[" + markdown_inline(label) + "](<" + destination + ".md>)";
}

namespace {
// The text as one inline code span: fenced by more backticks than it holds in a row, padded when it
// begins or ends with one, line breaks as spaces.
std::string code_span(std::string_view value) {
  std::string body = text::lossy_utf8(value);
  for (auto& c : body)
    if (c == '\n' || c == '\r') c = ' ';
  std::size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A span ends at a run of backticks as long as its opening, so the fence is one longer than the
  // longest run inside: "a``b" gets a fence of three.
  const std::string fence(longest + 1, '`');
  // Without the space a backtick at either end would join the fence and change its length.
  const bool pad = !body.empty() && (body.front() == '`' || body.back() == '`');
  return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}
}  // namespace

// Writes two list items, the labelled source and its ID. A missing or blank first value gives the
// fallback, a missing or blank second one gives "-", so both lines are present in each case.
void append_export_source_details(std::string& out, std::string_view label, const std::optional<std::string>& first,
                                  const std::optional<std::string>& second, std::string_view fallback) {
  out += "- ";
  out.append(label);
  out += "：";
  out += markdown_inline(first && !text::is_blank(*first) ? *first : std::string(fallback));
  out += "\n- 来源 ID：";
  out += markdown_inline(second && !text::is_blank(*second) ? *second : std::string("-"));
  out += '\n';
}

void append_export_citations(std::string& out, const std::vector<viewpoint_store::DesktopLocalRagHitRecord>& citations) {
  // No heading is written when there is nothing to list under it.
  if (citations.empty()) return;
  out += "\n\n## 引用链\n";
  std::size_t n = 0;
  for (const auto& hit : citations) {
    out += "\n" + std::to_string(++n) + ". " + code_span(hit.citation) + "\n";
    out += "   - 类型：" + markdown_inline(hit.kind) + "\n";
    // The title and the snippet are compacted first, so one made of white space alone is left out
    // with its label.
    if (auto t = compact_markdown_value(hit.title); !t.empty()) out += "   - 标题：" + markdown_inline(t) + "\n";
    if (auto s = compact_markdown_value(hit.snippet); !s.empty()) out += "   - 片段：" + markdown_inline(s) + "\n";
    // Leaves out a field that is absent or empty, so the entry shows the IDs the hit really has.
    auto optional_line = [&](std::string_view label, const std::optional<std::string>& value) {
      if (value && !value->empty()) out += "   - " + std::string(label) + "：" + markdown_inline(*value) + "\n";
    };
    optional_line("来源类型", hit.source_type);
    optional_line("来源 ID", hit.source_id);
    optional_line("目标 ID", hit.target_id);
    optional_line("Block", hit.block_id);
  }
}

// Joins the title's slug and the ID: "My Note" with ID "42" gives "my-note-42". The ID keeps notes
// with equal titles apart; the fallback stands in when the title slugs to nothing.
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
    // With no "]" left in the rest of the text, no later image can be complete either.
    if (close == std::string_view::npos) break;
    if (close + 1 >= markdown.size() || markdown[close + 1] != '(') {
      // Moves past this "![" alone, so that in "![a] ![b](...)" the second image is still found.
      at += 2;
      continue;
    }
    std::size_t end = markdown.find(')', close + 2);
    // An empty target "()" is no match, as the pattern asks for at least one character.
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

// The struct is filled by position, so its field order must stay in step with this line. The time
// is taken here, when the result is built.
DesktopNoteTargetTestResult build_note_target_test_result(std::string target, bool ok, std::string message,
                                                          std::optional<std::string> detail) {
  return {ok, std::move(message), std::move(target), core::current_timestamp(), std::move(detail)};
}

DesktopNoteTargetHealthResult build_note_target_health_result(std::string target, bool ok, bool reachable,
                                                              std::string message, std::optional<std::string> detail) {
  // Also filled by position: two flags stand apart here, `ok` first and `reachable` after the
  // target, and swapping them would still compile.
  return {ok, std::move(message), std::move(target), reachable, core::current_timestamp(), std::move(detail)};
}

}  // namespace vessa::desktop_shell::note_export
