/*
 * Pins the JSON contract of the paper reader in both directions, with no files or shared state.
 * Hand-built blocks and a paper structure are serialised and compared as whole strings, so key
 * order and spacing count as well as values. Block lists are then parsed back from literal JSON,
 * accepted or refused with a set message, and a last round trip joins the writer to the reader.
 */
#include <gtest/gtest.h>

#include "paper_engine/contract.hpp"

using namespace vessa::paper_engine;

TEST(ContractJson, BlocksLeaveAbsentKeysOutAndKeepUtf8) {
  std::vector<ReaderBlock> blocks = {
      {"S1.p1", "p", "Größe 数学\nline \"q\" \\", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"S1", "h2", "1 Intro", 2u, std::nullopt, std::nullopt, std::nullopt},
      {"F1", "img", "", std::nullopt, std::nullopt, std::string("{{PAPER_ASSET_BASE}}/assets/figure_1.png"), std::nullopt},
      {"E1", "p", "", std::nullopt, std::string("equation"), std::nullopt, std::string("")},
  };
  // Raw literals keep their backslashes, so the block's real newline is expected as the two
  // characters \n, while the non-ASCII letters stay as plain UTF-8. An unset optional drops its
  // key, but one set to an empty string is written, as E1's alt shows.
  EXPECT_EQ(blocks_json(blocks),
            R"([{"id":"S1.p1","type":"p","text":"Größe 数学\nline \"q\" \\"},)"
            R"({"id":"S1","type":"h2","text":"1 Intro","level":2},)"
            R"({"id":"F1","type":"img","text":"","src":"{{PAPER_ASSET_BASE}}/assets/figure_1.png"},)"
            R"({"id":"E1","type":"p","text":"","sectionKind":"equation","alt":""}])");
  EXPECT_EQ(blocks_json({}), "[]");
}

TEST(ContractJson, StructureMapsInByteOrder) {
  PaperStructure s;
  s.toc.push_back({"S1", "Intro", 1, std::string("1")});
  s.toc.push_back({"abstract", "Abstract", 1, std::nullopt});
  // Inserted out of order on purpose: compared byte by byte, F10 comes before F2 because '1' sorts
  // below '2', where a numeric order would give F1, F2, F10.
  for (const char* id : {"F2", "F10", "F1"}) s.figures[id] = AssetItem{id, std::string("Figure"), std::nullopt, std::nullopt};
  s.tables["T1"] = AssetItem{"T1", std::string("Table 1"), std::string("c"), std::nullopt};
  s.equations["E1"] = EquationItem{"E1", std::string("1"), std::nullopt};
  s.bibliography["bib.bib1"] = BibItem{"bib.bib1", std::string("[1]"), "raw", std::nullopt, std::string("10.1/x"), std::nullopt};
  EXPECT_EQ(structure_json(s),
            R"({"version":1,"source":"pdf_heuristic","toc":[{"id":"S1","title":"Intro","level":1,"number":"1"},)"
            R"({"id":"abstract","title":"Abstract","level":1}],)"
            R"("figures":{"F1":{"id":"F1","label":"Figure"},"F10":{"id":"F10","label":"Figure"},"F2":{"id":"F2","label":"Figure"}},)"
            R"("tables":{"T1":{"id":"T1","label":"Table 1","caption":"c"}},"equations":{"E1":{"id":"E1","number":"1"}},)"
            R"("bibliography":{"bib.bib1":{"id":"bib.bib1","key":"[1]","raw_text":"raw","doi":"10.1/x"}}})");
}

TEST(ContractJson, ReadBlockList) {
  // An unknown key and a space after the closing bracket are both tolerated.
  auto one = ReaderBlock::list_from_json(R"([{"id":"a","type":"h2","text":"t","level":3,"odd":true}] )");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].level, 3u);

  // An explicit null reads the same as a missing key.
  auto nulls = ReaderBlock::list_from_json(R"([{"id":"a","type":"img","text":"","src":null,"level":null}])");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE((*nulls)[0].src);
  EXPECT_FALSE((*nulls)[0].level);

  auto empty = ReaderBlock::list_from_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Bad { const char* json; const char* error_start; };
  for (const Bad& c : {Bad{R"([{"id":"a","type":"p"}])", "missing field `text`"},
                       Bad{R"([{"id":"a","id":"b","type":"p","text":""}])", "duplicate field `id`"},
                       Bad{R"([1])", "invalid type: integer `1`, expected struct ReaderBlock"},
                       Bad{R"([] [])", "trailing characters"}}) {
    auto r = ReaderBlock::list_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // The message must also give a position, though its numbers are left open.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }

  std::vector<ReaderBlock> blocks = {{"x", "p", "Größe", std::nullopt, std::string("code"), std::nullopt, std::nullopt}};
  auto back = ReaderBlock::list_from_json(blocks_json(blocks));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blocks);
}
