// Running heads, footers and page numbers that a converter left in the body are found by where they
// stand (first or last on their page) and by coming back at the same height on other pages.
#include <gtest/gtest.h>

#include "doc_builder.hpp"
#include "paper_engine/layout.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;
using nlohmann::json;

namespace {
constexpr double kHeight = 792;

// One box on a page, given from the page's top as most converters' readers think of it; written
// with a bottom-left origin as the converters write it.
json at(std::uint32_t page, double top, double bottom, const char* origin = "BOTTOMLEFT") {
  const bool flipped = std::string(origin) == "BOTTOMLEFT";
  json box = {{"l", 72}, {"r", 540}, {"t", flipped ? kHeight - top : top}, {"b", flipped ? kHeight - bottom : bottom},
              {"coord_origin", origin}};
  return {{"prov", json::array({{{"page_no", page}, {"bbox", box}}})}};
}

// The texts left after the furniture is dropped.
std::vector<std::string> kept(const DocBuilder& b) {
  DoclingDoc doc = b.build();
  std::vector<Elem> elems;
  collect(doc, doc.body.children, elems, 0);
  drop_page_furniture(doc, elems);
  std::vector<std::string> out;
  for (const auto& e : elems) out.push_back(e.text->text);
  return out;
}

void pages(DocBuilder& b, std::uint32_t count) {
  for (std::uint32_t p = 1; p <= count; ++p) b.page(p, 612, kHeight);
}
}  // namespace

TEST(PageFurniture, RepeatedBandTextsLeaveTheBody) {
  DocBuilder b;
  pages(b, 4);
  b.body({
      b.text("section_header", "DocLayNet: A Large Dataset", at(1, 90, 120)),
      b.text("text", "Body of page one.", at(1, 140, 600)),
      b.text("text", "1", at(1, 740, 750)),
      b.text("text", "KDD '22, Washington, DC, USA Pfitzmann et al.", at(2, 60, 68)),
      b.text("text", "Body of page two.", at(2, 80, 700)),
      b.text("text", "2", at(2, 740, 750)),
      b.text("page_header", "DocLayNet: A Large Dataset", at(3, 60, 68)),
      b.text("text", "Body of page three, first on its page but said once.", at(3, 60, 700)),
      b.text("footnote", "\u00a9 Copyright IBM Corp. 2014", at(3, 720, 730)),
      b.text("text", "3", at(3, 740, 750)),
      b.text("text", "KDD '22, Washington, DC, USA Pfitzmann et al.", at(4, 60, 68)),
      b.text("text", "Body of page four.", at(4, 80, 400)),
      b.text("text", "4", at(4, 420, 430)),  // a number standing in the text, not at the foot
      b.text("text", "More body of page four.", at(4, 440, 700)),
      b.text("footnote", "\u00a9 Copyright IBM Corp. 2014", at(4, 720, 730)),
      b.text("text", "iv", at(4, 740, 750)),
  });
  EXPECT_EQ(kept(b), (std::vector<std::string>{"DocLayNet: A Large Dataset", "Body of page one.", "Body of page two.",
                                               "Body of page three, first on its page but said once.",
                                               "Body of page four.", "4", "More body of page four."}));
}

TEST(PageFurniture, KeptWithoutPlaceRepetitionOrRunningNumbers) {
  // Bottom-left boxes without page sizes cannot be placed.
  DocBuilder unsized;
  unsized.body({unsized.text("text", "Head", at(1, 10, 20)), unsized.text("text", "Head", at(2, 10, 20)),
                unsized.text("text", "Body", at(2, 30, 700))});
  EXPECT_EQ(kept(unsized).size(), 3u);

  // Top-left boxes need no page size; a head that stands once is kept.
  DocBuilder once;
  once.body({once.text("text", "Head", at(1, 10, 20, "TOPLEFT")), once.text("text", "Body", at(1, 30, 700, "TOPLEFT")),
             once.text("text", "Other head", at(2, 10, 20, "TOPLEFT")), once.text("text", "Body", at(2, 30, 700, "TOPLEFT"))});
  EXPECT_EQ(kept(once).size(), 4u);

  DocBuilder twice = once;
  twice.body({twice.text("text", "Head", at(3, 12, 22, "TOPLEFT")), twice.text("text", "Body", at(3, 30, 700, "TOPLEFT"))});
  EXPECT_EQ(kept(twice), (std::vector<std::string>{"Body", "Other head", "Body", "Body"}));

  // Numbers may differ only where they run with the pages, and never in a heading.
  DocBuilder numbers;
  pages(numbers, 3);
  numbers.body({numbers.text("section_header", "Section number 1", at(1, 60, 70)), numbers.text("text", "Volume 3", at(1, 740, 750)),
                numbers.text("text", "Body one.", at(1, 80, 700)), numbers.text("section_header", "Section number 2", at(2, 60, 70)),
                numbers.text("text", "Body two.", at(2, 80, 700)), numbers.text("text", "Volume 7", at(2, 740, 750)),
                numbers.text("text", "Page 3 of 3", at(3, 60, 70)), numbers.text("text", "Body three.", at(3, 80, 700)),
                numbers.text("page_header", "Page 1 of 3", at(1, 62, 72))});
  EXPECT_EQ(kept(numbers), (std::vector<std::string>{"Section number 1", "Volume 3", "Body one.", "Section number 2",
                                                     "Body two.", "Volume 7", "Body three."}));
}
