// The EPUB text reader over arbitrary archive bytes (written to a file, as the indexer meets them).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vessa::testing::TempDir scratch;
  const fs::path file = scratch / "book.epub";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)vessa::viewpoint_store::domain::extract_epub_text(file);
  return 0;
}
