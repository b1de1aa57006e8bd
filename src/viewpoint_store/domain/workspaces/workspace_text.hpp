#pragma once
// Pure text functions of the workspace indexer: PDF and EPUB text, the clean-up of extracted text,
// Markdown front matter and title, and the content hash of a file's bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {

struct MarkdownFrontMatter {
  std::optional<core::Json> front_matter;  // object of text values; absent without a block
  std::optional<std::string> title;        // `title`, else the first "# " heading
  std::optional<std::string> source_url;   // `source_url`, else `sourceUrl`
  std::optional<std::string> vessa_id;     // `vessa_id`, else `vessaId`
};

// The text of a text or Markdown file's bytes: UTF-8 as it is, UTF-16 after a byte-order mark decoded
// (a lone surrogate becomes U+FFFD), NUL bytes turned into spaces (the full-text index ends a text at
// one); none for other bytes.
std::optional<std::string> text_file_content(std::string_view bytes);

// NUL bytes become spaces; lines trimmed; empty lines dropped; joined with "\n".
std::string normalize_extracted_text(std::string_view text);
MarkdownFrontMatter parse_markdown_front_matter(std::string_view text);
std::optional<std::string> markdown_title(std::string_view text);

core::Result<std::string> extract_pdf_text(const std::filesystem::path& path);
// HTML chapters in archive order, blank line between them. Chapters that are not valid UTF-8 or nest
// too deeply are skipped; with none left the extraction fails, naming a chapter skipped for its depth.
core::Result<std::string> extract_epub_text(const std::filesystem::path& path);

// Limits on one EPUB entry, so a hostile archive cannot exhaust memory: an entry over either counts
// as a failed extraction.
inline constexpr std::uint64_t kEpubEntryMaxBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kEpubEntryMaxRatio = 200;
// A chapter whose elements nest deeper is skipped (its text is not extracted).
inline constexpr std::size_t kEpubChapterMaxDepth = 1024;

// 16 lower-case hex digits: SipHash-1-3, zero key, over the length (u64 LE) then the bytes.
std::string hash_content(std::string_view bytes);

}  // namespace vessa::viewpoint_store::domain
