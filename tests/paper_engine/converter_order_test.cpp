// Reading order on real two-column papers: what poppler's own text flow reads (pdftotext in its
// default mode) is the floor our converter must keep to.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <poppler-document.h>
#include <poppler-page.h>

#include "converter_score.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
namespace fs = std::filesystem;

namespace {

// The journal and conference samples that Debian's texlive-publishers-doc ships.
const fs::path kSamples = "/usr/share/doc/texlive-doc/latex";
struct Sample {
  const char* path;
  double floor;  // share of the words both read that must stand in poppler's order
};
const Sample kTwoColumn[] = {
    {"revtex/sample/aps/apssamp.pdf", 0.95},      // a full-width title block over two columns
    {"acmart/samples/sample-sigconf.pdf", 0.95},  // the same, with a teaser figure
    {"asmeconf/asmeconf-template.pdf", 0.95},
    {"jacow/JACoW_LaTeX_Letter.pdf", 0.95},
    {"asmejour/asmejour-template.pdf", 0.95},
    {"revtex4-1/sample/aip/aipsamp.pdf", 0.95},
    // Prose and the author block beside the margin's line numbers, which once read as tables.
    {"aastex/sample631.pdf", 0.95},
    // A printer's test page: rulers in the margins, whose labels at the page's top and bottom are
    // furniture and those beside the text are read where they stand.
    {"ieeetran/testflow_ctl_LTR.pdf", 0.95},
    // Below 0.95: a page of formulas where poppler itself weaves the two columns line by line and
    // we read each column whole (elsarticle page 3, judged by its columns below).
    {"elsarticle/elstest-3pd.pdf", 0.88},
};

// The words of what we set apart from the body as each page's running heads and feet, by page
// number from 1.
struct Furniture {
  std::map<int, std::vector<std::string>> heads, feet;
};

Furniture furniture_words(const std::string& doc_json) {
  Furniture out;
  for (const auto& t : nlohmann::json::parse(doc_json).value("texts", nlohmann::json::array())) {
    const std::string label = t.value("label", "");
    if (label != "page_header" && label != "page_footer") continue;
    const auto prov = t.value("prov", nlohmann::json::array());
    const int page = prov.empty() ? 0 : prov[0].value("page_no", 0);
    auto& words = (label == "page_header" ? out.heads : out.feet)[page];
    for (auto& w : paper_test::words_of(t.value("text", ""))) words.push_back(std::move(w));
  }
  return out;
}

// Poppler's words in its reading. With `less`, a page's heads are taken from the first of its
// words and its feet from the last: what we leave out of the body there is no like word of the
// body elsewhere (a ruler's labels, a page number).
std::vector<std::string> poppler_words(const std::string& bytes, const Furniture* less = nullptr) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<std::string> out;
  for (int i = 0; doc && i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    auto words = paper_test::words_of(std::string(utf8.begin(), utf8.end()));
    std::vector<bool> keep(words.size(), true);
    if (less != nullptr) {
      auto take = [&](const std::map<int, std::vector<std::string>>& from, bool from_end) {
        auto at = from.find(i + 1);
        if (at == from.end()) return;
        std::map<std::string, long> bag;
        for (const auto& w : at->second) ++bag[w];
        for (std::size_t k = 0; k < words.size(); ++k) {
          const std::size_t n = from_end ? words.size() - 1 - k : k;
          if (keep[n] && bag[words[n]] > 0) --bag[words[n]], keep[n] = false;
        }
      };
      take(less->heads, false);
      take(less->feet, true);
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (keep[k]) out.push_back(std::move(words[k]));
    }
  }
  return out;
}

// The words of the body's texts (table cells aside: a grid has no reading order to compare).
std::vector<std::string> our_words(const std::string& doc_json, int page = 0) {
  auto doc = nlohmann::json::parse(doc_json);
  std::vector<std::string> out;
  for (const auto& p : paper_test::body_pieces(doc)) {
    if (p.label == "table" || (page > 0 && p.page_no != page)) continue;
    for (auto& w : paper_test::words_of(p.text)) out.push_back(std::move(w));
  }
  return out;
}

// The words of `words` that `other` has too, as many times as it has them: what both read, so the
// comparison is of order alone (running heads, line numbers and figure labels we leave out, and
// table cells, fall away).
std::vector<std::string> shared_words(const std::vector<std::string>& words, const std::vector<std::string>& other) {
  std::map<std::string, long> bag;
  for (const auto& w : other) ++bag[w];
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (bag[w]-- > 0) out.push_back(w);
  }
  return out;
}

}  // namespace

TEST(ConverterReadingOrder, TwoColumnSamplesKeepPopplersOrder) {
  std::size_t tried = 0;
  for (const auto& [rel, floor] : kTwoColumn) {
    const fs::path path = kSamples / rel;
    if (!fs::exists(path)) continue;
    ++tried;
    const std::string bytes = paper_test::slurp(path);
    auto out = converter::convert(bytes, {}, nullptr);
    ASSERT_TRUE(out) << rel << ": " << out.error();
    const auto all_theirs = poppler_words(bytes), all_ours = our_words(*out);
    const auto furniture = furniture_words(*out);
    const auto body_theirs = poppler_words(bytes, &furniture);
    const auto theirs = shared_words(body_theirs, all_ours), ours = shared_words(all_ours, body_theirs);
    const double share = paper_test::in_order_share(theirs, ours);
    std::map<std::string, long> bag;
    for (const auto& w : all_ours) ++bag[w];
    std::size_t have = 0;
    for (const auto& w : all_theirs) have += bag[w]-- > 0 ? 1 : 0;
    std::printf("[order] %-40s %.3f of the words both read in poppler's order (we have %.3f of its words)\n", rel, share,
                static_cast<double>(have) / std::max<std::size_t>(1, all_theirs.size()));
    EXPECT_GE(share, floor) << rel;
  }
  if (tried == 0) GTEST_SKIP() << "no two-column samples at " << kSamples << " (apt-get install texlive-publishers-doc)";
}

// Where poppler's own flow weaves two columns line by line, the page's columns are read apart by
// poppler (each column's area on its own, left before right) and our reading must follow them.
TEST(ConverterReadingOrder, WovenPagesReadColumnByColumn) {
  struct Case {
    const char* path;
    int page;       // from 1
    double gutter;  // x of the gap between the columns, in points
    double floor;
  };
  // A display formula of the left column runs past the gutter: it stays in the left column.
  const Case cases[] = {{"elsarticle/elstest-3pd.pdf", 3, 298, 0.95}};
  std::size_t tried = 0;
  for (const auto& c : cases) {
    const fs::path path = kSamples / c.path;
    if (!fs::exists(path)) continue;
    ++tried;
    const std::string bytes = paper_test::slurp(path);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_TRUE(doc) << c.path;
    std::unique_ptr<poppler::page> page(doc->create_page(c.page - 1));
    ASSERT_TRUE(page) << c.path;
    const auto size = page->page_rect();
    std::vector<std::string> columns;
    for (const auto& area : {poppler::rectf(0, 0, c.gutter, size.height()), poppler::rectf(c.gutter, 0, size.width() - c.gutter, size.height())}) {
      auto utf8 = page->text(area, poppler::page::non_raw_non_physical_layout).to_utf8();
      for (auto& w : paper_test::words_of(std::string(utf8.begin(), utf8.end()))) columns.push_back(std::move(w));
    }
    auto out = converter::convert(bytes, {}, nullptr);
    ASSERT_TRUE(out) << c.path << ": " << out.error();
    const auto all_ours = our_words(*out, c.page);
    const auto theirs = shared_words(columns, all_ours), ours = shared_words(all_ours, columns);
    const double share = paper_test::in_order_share(theirs, ours);
    std::printf("[order] %-40s page %d: %.3f of %zu words in the columns' order\n", c.path, c.page, share, theirs.size());
    EXPECT_GE(theirs.size() * 10, columns.size() * 9) << c.path;
    EXPECT_GE(share, c.floor) << c.path;
  }
  if (tried == 0) GTEST_SKIP() << "no two-column samples at " << kSamples << " (apt-get install texlive-publishers-doc)";
}
