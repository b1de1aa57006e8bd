// Every front-matter reader (the workspace indexer's, the note exporter's and the quality check's)
// over arbitrary Markdown.
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "viewpoint_store/domain/workspace_qa.hpp"
#include "viewpoint_store/domain/workspace_text.hpp"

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
  return 0;
}
