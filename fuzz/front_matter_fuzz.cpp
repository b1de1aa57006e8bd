// Every front-matter reader (the workspace indexer's, the note exporter's and the quality check's)
// over arbitrary Markdown; and the note exporter's writers over arbitrary values: a front-matter line
// and an escaped Markdown value always stay on one line, and a quoted YAML value never carries a
// character YAML refuses.
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace domain = vessa::viewpoint_store::domain;
  namespace note_export = vessa::desktop_shell::note_export;
  auto parsed = domain::parse_markdown_front_matter(text);
  // The indexer hands it valid UTF-8 only (other files are not read as text), and then stores the
  // front matter as JSON text.
  if (parsed.front_matter && vessa::core::text::is_valid_utf8(text)) (void)parsed.front_matter->dump();
  (void)domain::markdown_title(text);
  (void)domain::front_matter_well_formed(text);
  (void)domain::normalize_extracted_text(text);
  auto [block, body] = note_export::parse_frontmatter(text);
  (void)note_export::parse_frontmatter_fields(block);
  (void)note_export::parse_second_frontmatter(text);

  auto one_line = [](std::string_view written) {
    for (char32_t c : vessa::core::text::decode_utf8(written))
      if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) __builtin_trap();
  };
  const std::string line = note_export::format_frontmatter_line("key", text);
  one_line(line);
  for (char32_t c : vessa::core::text::decode_utf8(note_export::yaml_double_quoted(text)))
    if ((c < 0x20) || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) __builtin_trap();
  // CommonMark ends lines at line feeds and carriage returns only.
  const std::string inline_value = note_export::markdown_inline(text);
  if (inline_value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  std::string yaml;
  note_export::append_yaml_line(yaml, "key", text);
  yaml.pop_back();
  one_line(yaml);
  return 0;
}
