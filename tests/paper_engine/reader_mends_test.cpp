#include <gtest/gtest.h>

#include <filesystem>

#include "doc_builder.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;
using paper_test::slurp;
namespace fs = std::filesystem;

namespace {
fs::path shared_documents() {
  fs::path root = fs::path(VESSA_SOURCE_DIR) / ".." / "shared" / "fixtures" / "documents";
  if (!fs::is_directory(root)) root = fs::path(VESSA_SOURCE_DIR) / ".." / ".." / "shared" / "fixtures" / "documents";
  return root;
}
}  // namespace

// Documents that would give an empty page are refused, so the job fails visibly.
TEST(ReaderMends, EmptyBodiesAreRefusedAndCrefIsAReference) {
  const std::string prefix = "解析结果不是 docling 文档格式：";
  struct Case { const char* name; std::string doc; bool ok; };
  const Case cases[] = {
      {"no body", R"({"texts":[{"label":"text","text":"Lost words"}]})", false},
      {"wrapped answer", R"({"document":{"json_content":{"body":{"children":[{"$ref":"#/texts/0"}]}}}})", false},
      {"body reaching nothing", R"({"body":{"children":[{"$ref":"#/texts/7"}]},"texts":[{"label":"text","text":"x"}]})", false},
      {"cref", R"({"body":{"children":[{"cref":"#/texts/0"}]},"texts":[{"label":"text","text":"Kept words"}]})", true},
  };
  for (const auto& c : cases) {
    auto out = builtin::map(c.doc, std::nullopt);
    EXPECT_EQ(out.has_value(), c.ok) << c.name;
    if (!out) {
      EXPECT_EQ(out.error().rfind(prefix, 0), 0u) << c.name << ": " << out.error();
    }
  }
  auto kept = builtin::map(cases[3].doc, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->contract.html.find("Kept words"), std::string::npos);
}

TEST(ReaderMends, TitleLabelIsThePapersTitle) {
  DocBuilder b;
  b.body({b.text("page_header", "Journal of Tests"), b.text("title", "A Study of Titles"), b.text("text", "Ann Author"),
          b.text("section_header", "1 Introduction"), b.text("text", "Body words.")});
  auto out = builtin::map(b.json(), std::nullopt);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->contract.title);
  EXPECT_EQ(*out->contract.title, "A Study of Titles");
  EXPECT_NE(out->contract.html.find("id=\"title\">A Study of Titles</h1>"), std::string::npos) << out->contract.html;
  EXPECT_NE(out->contract.html.find("Introduction</h2>"), std::string::npos) << out->contract.html;
  EXPECT_EQ(out->contract.html.find("Journal of Tests"), std::string::npos);
}

TEST(ReaderMends, SharedDocumentWrittenWithCrefKeepsItsText) {
  const fs::path file = shared_documents() / "pdf_2206.01062_2024-10_v1.0.0.json";
  if (!fs::is_regular_file(file)) GTEST_SKIP() << "shared documents not at " << file.parent_path();
  auto out = builtin::map(slurp(file), std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->contract.blocks.size(), 50u);
  EXPECT_NE(out->contract.html.find("DocLayNet"), std::string::npos);
}
