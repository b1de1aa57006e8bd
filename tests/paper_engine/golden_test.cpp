#include <gtest/gtest.h>

#include <cstdlib>

#include "paper_engine/worker.hpp"
#include "paper_fs.hpp"

namespace fs = std::filesystem;
using paper_test::slurp;

// A paper-shaped document (title, authors, abstract, numbered sections, a list, a footnote, a table
// with spans, a figure with an embedded image, an equation, citations, a bibliography) must give
// exactly the reviewed reader files.
TEST(PaperGolden, RealisticDocumentMatchesReviewedFiles) {
  const fs::path fixtures = fs::path(VESSA_SOURCE_DIR) / "tests" / "fixtures" / "paper" / "realistic";
  paper_test::TempDir dir;
  testing::internal::CaptureStdout();
  auto code = vessa::paper_engine::run_if_requested({"vessa-desktop", "--paper-engine-worker", "map",
                                                     (fixtures / "docling.json").string(), dir.path().string(),
                                                     "docling-serve", "-"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "D\n");
  ASSERT_EQ(code, 0);
  for (const char* name : {"source.html", "structure.json", "blocks.json"}) {
    std::string produced = slurp(dir.path() / name);
    if (std::getenv("VESSA_PAPER_WRITE_GOLDEN") != nullptr) paper_test::spit(fixtures / name, produced);
    EXPECT_EQ(produced, slurp(fixtures / name)) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "assets" / "figure_1.png"));
}
