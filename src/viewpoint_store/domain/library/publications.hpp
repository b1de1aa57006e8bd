#pragma once
// Papers and books: lists, captures and whole-table replacement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Newest `created_at` first; the limit counts 0 as 1 and stops at `cap` (the front-end's 50 unless the
// whole-library export asks for more).
core::Result<std::vector<DesktopLocalPaperRecord>> list_local_papers_at(const std::filesystem::path& db_path,
                                                                        std::uint64_t limit,
                                                                        std::uint64_t cap = kLibraryListCap);
core::Result<std::vector<DesktopLocalBookRecord>> list_local_books_at(const std::filesystem::path& db_path,
                                                                      std::uint64_t limit,
                                                                      std::uint64_t cap = kLibraryListCap);

core::Status replace_local_papers_at(const std::filesystem::path& db_path,
                                     const std::vector<DesktopLocalPaperRecord>& records);
core::Status replace_local_books_at(const std::filesystem::path& db_path,
                                    const std::vector<DesktopLocalBookRecord>& records);
core::Status replace_local_papers(const std::vector<DesktopLocalPaperRecord>& records,
                                  const std::optional<std::string>& db_path);
core::Status replace_local_books(const std::vector<DesktopLocalBookRecord>& records,
                                 const std::optional<std::string>& db_path);

core::Result<DesktopLocalPaperRecord> create_local_paper_capture_at(
    const std::filesystem::path& db_path, const std::string& title, const std::vector<std::string>& authors,
    const std::optional<std::string>& arxiv_id, const std::optional<std::string>& doi,
    const std::string& source_url, const std::optional<std::string>& pdf_url, const std::string& abstract_text);

core::Result<DesktopLocalBookRecord> create_local_book_capture_at(
    const std::filesystem::path& db_path, const std::string& title, const std::optional<std::string>& author_string,
    const std::optional<std::string>& isbn, const std::optional<std::string>& cover_image_url,
    const std::string& source_url);

// The publication year an arXiv id implies by its first two characters ("24…" is 2024, "99…" 1999);
// 0 when they are no such number.
std::int64_t year_from_arxiv_id(const std::optional<std::string>& arxiv_id);

}  // namespace vessa::viewpoint_store::domain
