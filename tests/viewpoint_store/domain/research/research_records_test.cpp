// Readers of the research input and request records (their exact texts), and the small text rules:
// the text fingerprint, the dossier file stem, the open-question parser and the blank fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewpoint_store/domain/research/research.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace {

// Feeds JSON bodies to the request readers and compares the errors they give, then checks the
// small text helpers. No database is involved: each reader takes a text and returns either the
// filled record or a message. The reader tests separate four cases that are easy to mix up: a
// field left out, a field set to null, a field of the wrong type and a field the record does not
// know. Where the whole message is compared, the column belongs to the contract too.
TEST(ResearchRequestReaders, BodiesAreReadStrictlyWithPositions) {
  struct Case {
    const char* body;
    const char* error;  // empty: reads
  };
  // The column counts from 1 and names the last character read. In the first body the null fills
  // columns 39 to 42, so the error says 42; a missing field is noticed at the closing brace,
  // column 30 in the second. When several fields are missing, the first in the record's order is
  // named. An object may leave out the optional fields and carry unknown ones, but the array form
  // needs all five elements.
  const Case cases[] = {
      {R"({"targetNodeId":"n","url":"u","title":null,"selectedText":null,"edgeKind":null})",
       "invalid type: null, expected a string at line 1 column 42"},
      {R"({"targetNodeId":"n","url":"u"})", "missing field `title` at line 1 column 30"},
      {R"({"title":"t"})", "missing field `targetNodeId` at line 1 column 13"},
      {R"({"targetNodeId":"n","url":"u","title":"t","extra":5})", ""},
      {R"({"targetNodeId":"n","url":"u","title":"t","url":"v"})", "duplicate field `url` at line 1 column 47"},
      {R"({"targetNodeId":"n","url":"u","title":"t"} {})", "trailing characters at line 1 column 44"},
      {"{\"targetNodeId\":\"n\",\"url\":\"u\",\"title\":\"t\"}  \n\r\t", ""},
      {R"(["n","u","t",null,null])", ""},
      {R"(["n","u","t",null])", "invalid length 4, expected struct ExtensionGraphEdgeRequest with 5 elements at line 1 column 18"},
      {R"("text")", "invalid type: string \"text\", expected struct ExtensionGraphEdgeRequest at line 1 column 6"},
      {R"({"targetNodeId":"n")", "EOF while parsing an object at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto read = read_graph_edge_request(c.body);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read.has_value()) << c.body << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.body;
      EXPECT_EQ(read.error(), c.error) << c.body;
    }
  }
  // The reader leaves a null kind unset and puts in no default; the default is applied when the
  // edge is created.
  auto defaults = read_graph_edge_request(R"({"targetNodeId":"n","url":"u","title":"t","edgeKind":null})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->edge_kind.has_value());
}

TEST(ResearchRequestReaders, NestedSnapshotsItemsAndDefaults) {
  // The snapshot leaves out `imageUrls`, which reads as an empty list. An explicit null for the
  // same field is refused further down.
  const std::string snapshot =
      R"({"url":"https://a","title":"T","pageKind":"article","extractor":"x","extractedAt":"now"})";
  auto page = read_page_context_request(R"({"snapshot":)" + snapshot + R"(,"destination":"Reader"})");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_TRUE(page->snapshot.image_urls.empty());
  EXPECT_EQ(page->destination, "Reader");

  auto no_destination = read_page_context_request(R"({"snapshot":)" + snapshot + "}");
  ASSERT_FALSE(no_destination.has_value());
  EXPECT_TRUE(no_destination.error().starts_with("missing field `destination`")) << no_destination.error();

  auto null_images = read_page_context_request(
      R"({"destination":"inbox","snapshot":{"url":"u","title":"t","pageKind":"p","extractor":"e","extractedAt":"a","imageUrls":null}})");
  ASSERT_FALSE(null_images.has_value());
  EXPECT_TRUE(null_images.error().starts_with("invalid type: null, expected a sequence")) << null_images.error();

  // Missing items read as an empty list, and null metadata reads as no metadata.
  auto session = read_research_session_input(R"({"title":"S","metadata":null})");
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE(session->items.empty());
  EXPECT_FALSE(session->metadata.has_value());

  // A payload must be present but may be null: here it is kept as a JSON null, whereas leaving the
  // key out is an error.
  auto null_payload = read_research_session_input(R"({"title":"S","items":[{"itemKind":"page","title":"a","payload":null}]})");
  ASSERT_TRUE(null_payload.has_value()) << null_payload.error();
  EXPECT_TRUE(null_payload->items.at(0).payload.is_null());

  // The first item is complete, so the error comes from the second one, and a single bad item
  // fails the whole body.
  auto missing_payload = read_research_session_input(
      R"({"title":"S","items":[{"itemKind":"page","title":"a","payload":{}},{"itemKind":"page","title":"b"}]})");
  ASSERT_FALSE(missing_payload.has_value());
  EXPECT_TRUE(missing_payload.error().starts_with("missing field `payload`")) << missing_payload.error();

  // The brackets are balanced, so nothing but the depth is wrong: 130 arrays inside the outer
  // object make 131 levels.
  std::string deep = R"({"title":"S","metadata":)" + std::string(130, '[') + std::string(130, ']') + "}";
  auto too_deep = read_research_session_input(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded")) << too_deep.error();

  auto evidence = read_dossier_evidence_request(R"({"url":"u","title":"t"})");
  ASSERT_FALSE(evidence.has_value());
  EXPECT_TRUE(evidence.error().starts_with("missing field `dossierId`")) << evidence.error();
}

TEST(ResearchRequestReaders, TaskInputBodyTypes) {
  struct Case {
    const char* body;
    const char* starts;
  };
  // Only the start of each message is compared, without its position. A priority must be written
  // as an integer, so 1.0 is refused although its value is whole. The large number is 2^63, one
  // more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {R"({"taskKind":"k","title":"t","priority":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"taskKind":"k","title":"t","priority":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"taskKind":"k","title":"t","priority":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({})", "missing field `taskKind`"},
  };
  for (const auto& c : cases) {
    auto read = read_research_task_input(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_TRUE(read.error().starts_with(c.starts)) << c.body << " -> " << read.error();
  }
  // Null means not given for the optional fields. The key `workspace_id` is not the spelling the
  // reader knows, so it is skipped as an unknown field and the workspace stays unset.
  auto nulls = read_research_task_input(R"({"taskKind":"k","title":"t","status":null,"priority":null,"workspace_id":"w"})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->status.has_value());
  EXPECT_FALSE(nulls->priority.has_value());
  EXPECT_FALSE(nulls->workspace_id.has_value());
}

TEST(ResearchText, FingerprintStemsQuestionsAndFallback) {
  // Literal values pin the algorithm itself; comparing two calls with each other would still pass
  // if it changed.
  EXPECT_EQ(text_hash("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(text_hash(""), "30406ea523c53def");
  EXPECT_NE(text_hash("abc"), text_hash("abc "));

  struct Stem {
    std::string title, stem;
  };
  // A run of other characters becomes one dash, so " · " gives a single dash and the "ü" in "für"
  // gives "f-r". Dashes at the ends are trimmed, which leaves nothing of a title without ASCII
  // letters or digits. The cut to 96 characters comes after the trimming: 95 letters and " b" keep
  // the dash at position 96.
  const Stem stems[] = {
      {"Research Session \u00b7 Deep Learning", "Research-Session-Deep-Learning"},
      {"Research Session \u00b7 Quellen f\u00fcr Kapitel 2", "Research-Session-Quellen-f-r-Kapitel-2"},
      {"a--b", "a-b"},
      {"-x-", "x"},
      {"snake_case", "snake_case"},
      {"\u4e2d\u6587 \u6807\u9898", ""},
      {std::string(200, 'a'), std::string(96, 'a')},
      {std::string(95, 'a') + " b", std::string(95, 'a') + "-"},
  };
  for (const auto& s : stems) EXPECT_EQ(safe_extension_dossier_filename(s.title), s.stem) << s.title;

  // The heading matches in any letter case, a deeper heading does not end the section, and the
  // next one of the same level does. Only lines with "- " and some text count, so "-" and "* C"
  // are skipped. The empty checkbox loses its trailing spaces first, so it is no longer recognised
  // as a checkbox prefix and comes out as the text "[ ]".
  const std::string dossier =
      "# D\n\n## open questions\n- [ ] A\n- B\nplain text\n-\n* C\n- [ ]   \n## Summary\n- not a question\r\n"
      "## Open Questions\r\n### Sub\n- D\r\n";
  EXPECT_EQ(dossier_open_questions(dossier), (std::vector<std::string>{"A", "B", "[ ]", "D"}));

  // Blankness is tested on the trimmed text, but a text that is not blank is returned with its
  // spaces.
  EXPECT_EQ(if_empty("  a  ", "fallback"), "  a  ");
  EXPECT_EQ(if_empty("   ", "fallback"), "fallback");
  EXPECT_EQ(if_empty("", "fallback"), "fallback");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::workspace_research
