// How converted papers read: the reader of each shared fixture document (the layout-model
// converter's references and our own converter's output of the same PDFs) is scored against the
// reference's body text, headings and page furniture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "converter_score.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
using paper_test::slurp;
using paper_test::words_of;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

fs::path shared_fixtures(const char* sub) {
  fs::path root = fs::path(VESSA_SOURCE_DIR) / ".." / "shared" / "fixtures" / sub;
  if (!fs::is_directory(root)) root = fs::path(VESSA_SOURCE_DIR) / ".." / ".." / "shared" / "fixtures" / sub;
  return root;
}

struct ReaderScore {
  std::size_t body_words = 0, in_blocks = 0;
  std::size_t ref_headings = 0, found_headings = 0, our_headings = 0, invented = 0;
  std::size_t furniture = 0, furniture_in_body = 0;
  std::vector<std::string> lost_examples, invented_examples, furniture_examples;
  double share() const { return body_words ? static_cast<double>(in_blocks) / body_words : 1.0; }
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w + " ";
  return out;
}

// The heading key ignores word order so "1 Introduction" and "Introduction 1" agree.
std::string heading_key(const std::string& text) {
  auto w = words_of(text);
  std::sort(w.begin(), w.end());
  return joined(w);
}

bool same_heading(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  return longer.find(shorter) != std::string::npos && shorter.size() * 10 >= longer.size() * 6;
}

// The furniture texts of a document: its page headers and footers, wherever they hang.
std::vector<std::string> furniture_texts(const json& doc) {
  std::vector<std::string> out;
  for (const auto& t : doc.value("texts", json::array())) {
    std::string label = t.value("label", "");
    if (label == "page_header" || label == "page_footer") out.push_back(t.value("text", ""));
  }
  return out;
}

// The reference's body pieces, less those that are word for word one of its own page headers or
// footers: a series name it labels a header on one page and a heading or text on others is the
// same furniture everywhere, and leaving it out of the body is no loss. A title that a journal
// repeats as its running head stays.
std::vector<paper_test::Piece> reference_body(const json& reference) {
  std::set<std::string> furniture;
  for (const auto& f : furniture_texts(reference)) furniture.insert(joined(words_of(f)));
  auto pieces = paper_test::body_pieces(reference);
  std::erase_if(pieces, [&](const paper_test::Piece& p) { return p.label != "table" && p.label != "title" && furniture.count(joined(words_of(p.text))) > 0; });
  return pieces;
}

ReaderScore score_reader(const PaperContract& reader, const json& reference) {
  ReaderScore s;
  const auto body = reference_body(reference);
  std::map<std::string, long> bag;
  std::vector<std::string> block_texts;
  for (const auto& b : reader.blocks) {
    block_texts.push_back(" " + joined(words_of(b.text)));
    for (auto& w : words_of(b.text)) ++bag[w];
  }
  if (reader.title) {
    for (auto& w : words_of(*reader.title)) ++bag[w];
  }
  for (const auto& p : body) {
    if (p.label == "table") continue;
    std::size_t lost = 0;
    for (const auto& w : words_of(p.text)) {
      ++s.body_words;
      auto it = bag.find(w);
      if (it != bag.end() && it->second > 0) {
        --it->second, ++s.in_blocks;
      } else {
        ++lost;
      }
    }
    if (lost * 2 > words_of(p.text).size() && s.lost_examples.size() < 6) s.lost_examples.push_back(p.label + ": " + p.text.substr(0, 90));
  }

  std::vector<std::string> ref_heads;
  for (const auto& p : body) {
    if (p.label == "section_header" || p.label == "title") {
      std::string k = heading_key(p.text);
      if (!k.empty()) ref_heads.push_back(k);
    }
  }
  std::vector<std::string> our_heads;
  for (const auto& b : reader.blocks) {
    if (b.type == "h2") our_heads.push_back(b.text);
  }
  if (reader.title) our_heads.push_back(*reader.title);
  s.ref_headings = ref_heads.size();
  for (const auto& r : ref_heads) {
    if (std::any_of(our_heads.begin(), our_heads.end(), [&](const std::string& o) { return same_heading(heading_key(o), r); })) ++s.found_headings;
  }
  s.our_headings = our_heads.size();
  for (const auto& o : our_heads) {
    if (std::none_of(ref_heads.begin(), ref_heads.end(), [&](const std::string& r) { return same_heading(heading_key(o), r); })) {
      ++s.invented;
      if (s.invented_examples.size() < 6) s.invented_examples.push_back(o.substr(0, 80));
    }
  }

  // A header or footer stands in the body when a block is that text, or begins or ends with a
  // header of a few words that the reference's body text never holds.
  std::vector<std::string> ref_body;
  for (const auto& p : paper_test::body_pieces(reference)) ref_body.push_back(" " + joined(words_of(p.text)));
  for (const auto& f : furniture_texts(reference)) {
    std::string key = joined(words_of(f));
    if (key.empty()) continue;
    ++s.furniture;
    const bool distinctive = words_of(f).size() >= 3 && std::none_of(ref_body.begin(), ref_body.end(), [&](const std::string& r) {
      return r.find(" " + key) != std::string::npos;
    });
    bool inside = std::any_of(block_texts.begin(), block_texts.end(), [&](const std::string& b) {
      return b == " " + key || (distinctive && (b.starts_with(" " + key) || b.ends_with(" " + key)));
    });
    if (inside) {
      ++s.furniture_in_body;
      if (s.furniture_examples.size() < 6) s.furniture_examples.push_back(f.substr(0, 80));
    }
  }
  return s;
}

// Share of the reference tables' non-empty cells that one of our tables has with the same words.
std::pair<std::size_t, std::size_t> table_cells_found(const json& ours, const json& reference) {
  std::multiset<std::string> have;
  for (const auto& t : ours.value("tables", json::array())) {
    for (const auto& c : t.at("data").value("table_cells", json::array())) have.insert(joined(words_of(c.value("text", ""))));
  }
  std::size_t total = 0, found = 0;
  for (const auto& t : reference.value("tables", json::array())) {
    for (const auto& c : t.at("data").value("table_cells", json::array())) {
      std::string key = joined(words_of(c.value("text", "")));
      if (key.empty()) continue;
      ++total;
      auto it = have.find(key);
      if (it != have.end()) have.erase(it), ++found;
    }
  }
  return {found, total};
}

PaperContract reader_of(const std::string& document, bool own_converter) {
  auto doc = DoclingDoc::from_json(document);
  if (!doc) throw std::runtime_error(doc.error());
  static std::vector<DoclingDoc> keep;  // the contract outlives nothing of the document, but be safe
  keep.push_back(std::move(*doc));
  emit::FormulaRenderer none = [](const emit::FormulaRequest&) { return std::optional<emit::FormulaImage>(); };
  return emit::emit(keep.back(), std::nullopt, none, own_converter ? DocumentSource::OwnConverter : DocumentSource::Elsewhere);
}

void print(const char* form, const std::string& name, const ReaderScore& s) {
  std::printf("[reader] %-9s %-36s blocks %.3f of %zu words, headings %zu/%zu found, %zu output, %zu invented, furniture %zu/%zu in body\n",
              form, name.c_str(), s.share(), s.body_words, s.found_headings, s.ref_headings, s.our_headings, s.invented,
              s.furniture_in_body, s.furniture);
  for (const auto& e : s.lost_examples) std::printf("    lost: %s\n", e.c_str());
  for (const auto& e : s.invented_examples) std::printf("    invented: %s\n", e.c_str());
  for (const auto& e : s.furniture_examples) std::printf("    furniture: %s\n", e.c_str());
}

}  // namespace

TEST(ReaderQuality, ReferenceDocumentsKeepTheirText) {
  std::vector<fs::path> files;
  for (const char* sub : {"papers", "documents"}) {
    fs::path root = shared_fixtures(sub);
    if (!fs::is_directory(root)) GTEST_SKIP() << "the shared fixtures are not at " << root;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string bytes = slurp(f);
    auto s = score_reader(reader_of(bytes, false), json::parse(bytes));
    print("reference", f.filename().string(), s);
  }
}

TEST(ReaderQuality, OurConverterReadsLikeTheReference) {
  fs::path root = shared_fixtures("papers");
  if (!fs::is_directory(root)) GTEST_SKIP() << "the fixture papers are not at " << root;
  for (const char* name : {"2305.03393v1-pg9", "code_and_formula", "multi_page", "normal_4pages"}) {
    auto out = converter::convert(slurp(root / (std::string(name) + ".pdf")), {}, nullptr);
    ASSERT_TRUE(out) << name << ": " << out.error();
    auto reader = reader_of(*out, true);
    if (const char* dump = std::getenv("READER_DUMP")) {
      paper_test::spit(fs::path(dump) / (std::string(name) + ".json"), *out);
      paper_test::spit(fs::path(dump) / (std::string(name) + ".html"), reader.html);
    }
    json reference = json::parse(slurp(root / (std::string(name) + ".reference.json")));
    auto s = score_reader(reader, reference);
    print("converter", name, s);
    auto [cells, of] = table_cells_found(json::parse(*out), reference);
    if (of > 0) std::printf("    table cells %zu/%zu found\n", cells, of);
    // Measured: every heading of the papers but the reference's number-only and run-together ones,
    // none invented beyond one; of the table cells all of the paper's table and 14 of the 15 of
    // the report's (a cell of several lines reads in another order).
    EXPECT_GE(s.found_headings * 100, s.ref_headings * 84) << name;
    EXPECT_LE(s.invented * 100, s.our_headings * 6) << name;
    EXPECT_GE(s.share(), 0.99) << name;
    EXPECT_GE(cells * 100, of * 90) << name;
    // Running heads, page numbers and what stands once outside the text block (a banner, the
    // author's and the publisher's addresses) are all furniture.
    EXPECT_EQ(s.furniture_in_body, 0u) << name;
  }
}

namespace {
// Two-column journal and conference samples of Debian's texlive-publishers-doc.
std::vector<fs::path> publisher_samples() {
  const fs::path doc = "/usr/share/doc/texlive-doc/latex";
  std::vector<fs::path> out;
  for (const char* rel : {"acmart/samples/sample-sigconf.pdf", "acmart/samples/sample-acmsmall.pdf",
                          "acmart/samples/sample-acmtog.pdf", "acmart/samples/sample-sigplan.pdf",
                          "revtex/sample/aps/apssamp.pdf", "revtex/sample/aip/aipsamp.pdf",
                          "revtex/sample/aapm/aapmsamp.pdf", "elsarticle/elstest-5p.pdf"}) {
    if (fs::is_regular_file(doc / rel)) out.push_back(doc / rel);
  }
  return out;
}

// The author names written in the reader's author block.
std::vector<std::string> author_names(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<span class=\"ltx_personname\">";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    std::size_t from = at + open.size();
    out.push_back(html.substr(from, html.find("</span>", from) - from));
  }
  return out;
}
}  // namespace

// The numbered top-level sections of the two-column samples, as printed, are headings.
TEST(ReaderQuality, PublisherSamplesFindTheirNumberedSections) {
  const std::vector<std::string> acm = {"1 Introduction", "2 Template Overview", "3 Modifications", "4 Typefaces",
                                        "5 Title Information", "6 Authors and Affiliations", "7 Rights Information",
                                        "8 CCS Concepts and User-Defined Keywords", "9 Sectioning Commands", "10 Tables",
                                        "11 Math Equations", "12 Figures", "13 Citations and Bibliographies", "14 Acknowledgments",
                                        "15 Appendices", "16 Multi-language papers", "17 SIGCHI Extended Abstracts"};
  const std::vector<std::string> revtex = {"I. First-level heading:", "II. Math and equations", "III. Cross-referencing"};
  const std::vector<std::string> aip = {"I. First-level heading:", "II. Math and equations", "III. Cross-referencing",
                                        "IV. Figures and tables"};
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"acmart/samples/sample-sigconf.pdf", acm}, {"acmart/samples/sample-acmtog.pdf", acm},
      {"acmart/samples/sample-sigplan.pdf", acm}, {"revtex/sample/aps/apssamp.pdf", revtex},
      {"revtex/sample/aip/aipsamp.pdf", aip},    {"revtex/sample/aapm/aapmsamp.pdf", aip},
      {"elsarticle/elstest-5p.pdf", {"1. Introduction", "3. Results and discussion", "4. Appendix"}}};
  const fs::path doc = "/usr/share/doc/texlive-doc/latex";
  if (!fs::is_directory(doc / "acmart")) GTEST_SKIP() << "texlive-publishers-doc is not installed";
  for (const auto& [rel, expected] : cases) {
    if (!fs::is_regular_file(doc / rel)) continue;
    auto out = converter::convert(slurp(doc / rel), {}, nullptr);
    ASSERT_TRUE(out) << rel << ": " << out.error();
    std::vector<std::string> heads;
    for (const auto& p : paper_test::body_pieces(json::parse(*out))) {
      if (p.label == "section_header") heads.push_back(" " + joined(words_of(p.text)));
    }
    std::size_t found = 0;
    std::vector<std::string> missed;
    for (const auto& e : expected) {
      const std::string key = " " + joined(words_of(e));
      if (std::any_of(heads.begin(), heads.end(), [&](const std::string& h) { return h.starts_with(key); })) {
        ++found;
      } else {
        missed.push_back(e);
      }
    }
    std::printf("[headings] %-40s %zu/%zu numbered sections\n", rel, found, expected.size());
    EXPECT_EQ(found, expected.size()) << rel << " missed " << joined(missed);
  }
}

TEST(ReaderQuality, PublisherSamplesKeepBodyParagraphsOutOfTheAuthors) {
  auto samples = publisher_samples();
  if (samples.empty()) GTEST_SKIP() << "texlive-publishers-doc is not installed";
  for (const auto& pdf : samples) {
    auto out = converter::convert(slurp(pdf), {}, nullptr);
    ASSERT_TRUE(out) << pdf << ": " << out.error();
    auto reader = reader_of(*out, true);
    if (const char* dump = std::getenv("READER_DUMP")) {
      paper_test::spit(fs::path(dump) / (pdf.stem().string() + ".json"), *out);
      paper_test::spit(fs::path(dump) / (pdf.stem().string() + ".html"), reader.html);
    }
    auto s = score_reader(reader, json::parse(*out));
    auto names = author_names(reader.html);
    std::size_t long_names = 0;
    for (const auto& n : names) long_names += words_of(n).size() > 16 ? 1 : 0;
    print("sample", pdf.stem().string(), s);
    std::printf("    authors %zu, of them %zu long\n", names.size(), long_names);
  }
}
