/*
 * Builds the list of stored papers from the folder itself. An entry must pass the name checks and
 * then load, whose three outcomes decide whether it is skipped, listed in full or listed with a
 * warning; what remains is sorted at the end.
 */
#include "paper_engine/store_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/files.hpp"

namespace vessa::paper_engine::store {
namespace fs = std::filesystem;

namespace {

// A file that cannot be examined gets the clock's epoch, so its paper sorts behind those with a
// later time.
std::chrono::system_clock::time_point modified_at(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  const auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

core::Result<std::vector<StoredPaper>> list_stored_papers() {
  const fs::path papers = root() / "papers";
  std::vector<StoredPaper> out;
  std::error_code ec;
  if (!fs::exists(papers, ec)) return out;
  fs::directory_iterator it(papers, ec);
  if (ec) return core::fail(papers.string() + ": " + core::files::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(papers.string() + ": " + core::files::os_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    // Keys never hold a full stop: dot-folders are the parse job's staging and previous copies.
    if (name.empty() || name.find('.') != std::string::npos || !it->is_directory(ec)) continue;
    // paper_key must return the name unchanged; a folder called "a b" would clean to "ab", and
    // load would then look in another folder.
    auto key = paper_key(name);
    if (!key || *key != name) continue;
    StoredPaper paper;
    paper.key = name;
    auto loaded = load(name);
    if (loaded && !*loaded) continue;  // no reader file or meta: not a stored paper
    if (loaded) paper.meta = (*loaded)->meta;
    else paper.meta.warnings.push_back(loaded.error());
    paper.converted_at = modified_at(it->path() / "meta.json");
    paper.has_bilingual = fs::is_regular_file(it->path() / "bilingual.pdf", ec);
    out.push_back(std::move(paper));
  }
  // Equal times fall back to the key, so the order does not depend on how the folder was read.
  std::stable_sort(out.begin(), out.end(), [](const StoredPaper& a, const StoredPaper& b) {
    if (a.converted_at != b.converted_at) return a.converted_at > b.converted_at;
    return a.key < b.key;
  });
  return out;
}

}  // namespace vessa::paper_engine::store
