#include <gtest/gtest.h>

#include "paper_engine/converter/pdf_pages.hpp"
#include "paper_engine/converter/recognise.hpp"
#include "paper_fs.hpp"
#include "pdf_maker.hpp"

using namespace vessa::paper_engine::converter;
namespace fs = std::filesystem;

// The engine's library is opened only when a page needs it; one that is missing, or that is not
// the engine (it lacks the entry points), leaves the page unread with a warning, never a crash.
TEST(TextRecognition, UnusableLibraryLeavesTheScanUnreadWithAWarning) {
  paper_test::TempDir dir;
  const fs::path path = dir.path() / "scan.pdf";
  {
    paper_test::PdfMaker pdf(path.string());
    pdf.picture(0, 0, 612, 792);
  }
  auto pdf = PdfFile::open(paper_test::slurp(path));
  ASSERT_TRUE(pdf) << pdf.error();
  const PageText page = (*pdf)->read_page(1);
  ASSERT_TRUE(page.words.empty());
  ASSERT_FALSE(page.images.empty());
  for (const char* library : {"libvessa-no-such-engine.so.0", "libz.so.1"}) {
    Recogniser recogniser("en", library);
    EXPECT_FALSE(recogniser.warning()) << "nothing is loaded before a page asks";
    EXPECT_TRUE(recogniser.read_page(**pdf, page).empty()) << library;
    EXPECT_EQ(recogniser.warning(), std::string("找不到文字识别库 ") + library + "，无法识别扫描页");
    EXPECT_TRUE(recogniser.read_page(**pdf, page).empty()) << "a second page is refused the same way";
  }
}
