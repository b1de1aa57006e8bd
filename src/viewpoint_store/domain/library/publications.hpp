#pragma once
// Papers and books: lists, captures and whole-table replacement. Each operation takes the Database
// it opens first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Newest `created_at` first; the limit counts 0 as 1 and stops at `cap` (the front-end's 50 unless the
// whole-library export asks for more).
core::Result<std::vector<DesktopLocalPaperRecord>> list_local_papers(const Database& db, std::uint64_t limit,
                                                                     std::uint64_t cap = kLibraryListCap);
core::Result<std::vector<DesktopLocalBookRecord>> list_local_books(const Database& db, std::uint64_t limit,
                                                                   std::uint64_t cap = kLibraryListCap);

core::Status replace_local_papers(const Database& db, const std::vector<DesktopLocalPaperRecord>& records);
core::Status replace_local_books(const Database& db, const std::vector<DesktopLocalBookRecord>& records);

// What a capture says of a new paper; its year follows from the arXiv id.
struct NewPaperCapture {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::string source_url;
  std::optional<std::string> pdf_url;
  std::string abstract_text;
};
core::Result<DesktopLocalPaperRecord> create_local_paper_capture(const Database& db, const NewPaperCapture& capture);

// What a capture says of a new book.
struct NewBookCapture {
  std::string title;
  std::optional<std::string> author_string;
  std::optional<std::string> isbn;
  std::optional<std::string> cover_image_url;
  std::string source_url;
};
core::Result<DesktopLocalBookRecord> create_local_book_capture(const Database& db, const NewBookCapture& capture);

// The publication year an arXiv id implies by its first two characters ("24…" is 2024, "99…" 1999);
// 0 when they are no such number.
std::int64_t year_from_arxiv_id(const std::optional<std::string>& arxiv_id);

}  // namespace vessa::viewpoint_store::domain
