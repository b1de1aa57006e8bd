#pragma once
// The papers of the paper store, read from its folder: every folder under "papers" that holds a
// stored paper (its reader file and its meta), newest conversion first.
#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "paper_engine/store.hpp"

namespace vessa::paper_engine::store {

struct StoredPaper {
  std::string key;          // the folder's name, which is the paper's key
  PaperMeta meta;
  std::chrono::system_clock::time_point converted_at;  // the meta file's last change
  bool has_bilingual = false;
};

// Folders that are not papers (the parse job's dot-folders, folders without a reader file) are
// skipped; a paper whose meta cannot be read is listed with the meta's reading error as a warning,
// so that it can still be opened or removed.
core::Result<std::vector<StoredPaper>> list_stored_papers();

}  // namespace vessa::paper_engine::store
