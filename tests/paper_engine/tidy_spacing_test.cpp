// tidy_spacing walks the text once; it must answer exactly what the pattern "\s+([,;])" replaced by
// its punctuation answers, for every white space character, broken UTF-8 and real papers' text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "paper_engine/regex.hpp"
#include "paper_engine/text.hpp"

namespace pt = vessa::paper_engine::text;
namespace fs = std::filesystem;
using vessa::paper_engine::Match;
using vessa::paper_engine::Regex;

namespace {

std::string by_pattern(std::string_view text) {
  static const Regex re(R"(\s+([,;]))");
  return re.replace_all(text, [](const Match& m) { return std::string(*m.group(1)); });
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::vector<std::string> paper_texts() {
  std::vector<fs::path> files = {fs::path(VESSA_SOURCE_DIR) / "tests" / "fixtures" / "paper" / "realistic" / "docling.json"};
  for (const char* up : {"..", "../.."}) {
    const fs::path root = fs::path(VESSA_SOURCE_DIR) / up / "shared" / "fixtures" / "papers";
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().string().ends_with(".reference.json")) files.push_back(entry.path());
    }
    break;
  }
  std::vector<std::string> texts;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.contains("texts")) continue;
    for (const auto& item : doc["texts"]) {
      if (item.contains("text") && item["text"].is_string()) texts.push_back(item["text"].get<std::string>());
    }
  }
  return texts;
}

}  // namespace

TEST(TidySpacing, Cases) {
  struct Case { std::string in, out; };
  const std::vector<Case> cases = {
      {"a , b ; c", "a, b; c"},
      {"a . b", "a . b"},
      {"a ， b", "a ， b"},                          // full-width comma is not ours to join
      {"  ,", ","},                                   // a leading run goes too
      {"a \t\n\r\v\f, b", "a, b"},                    // every ASCII space in one run
      {"a\u00A0\u2009\u3000; b", "a; b"},             // no-break, thin and ideographic spaces
      {"a\u0085,b\u180E;c\u2028,d\u2029;", "a,b;c,d;"},
      {"a\u200B, b", "a\u200B, b"},                   // zero width space is a format character
      {"a , , ;b ", "a,,;b "},                        // each run before a mark; a trailing run stays
      {"公式 ，表 , 图", "公式 ，表, 图"},
      {"x \U0001D465 ,y", "x \U0001D465,y"},
      {"", ""},
      {std::string("a \0, b", 6), std::string("a \0, b", 6)},  // NUL is not white space
      {"a \xC3, b", "a \xC3, b"},                     // broken UTF-8: the text as it came
      {"a ,\xED\xA0\x80", "a ,\xED\xA0\x80"},         // an encoded surrogate
      {"a ,\xC0\xA0", "a ,\xC0\xA0"},                 // an overlong space
      {"a ,\xF4\x90\x80\x80", "a ,\xF4\x90\x80\x80"}, // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pt::tidy_spacing(c.in), c.out) << c.in;
    EXPECT_EQ(by_pattern(c.in), c.out) << c.in;
  }
}

TEST(TidySpacing, EveryCharacterAsThePatternSaw) {
  // One subject per character keeps it cheap: the character before a comma, and alone at the end.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string subject = "a" + utf8(c) + "," + utf8(c);
    ASSERT_EQ(pt::tidy_spacing(subject), by_pattern(subject)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TidySpacing, PapersTextsWithSpacesSownAsThePatternSaw) {
  const std::vector<std::string> texts = paper_texts();
  ASSERT_FALSE(texts.empty());
  const std::vector<std::string> pieces = {" ", "  ", "\t", "\n", ",", ";", " ,", "\u00A0", "\u3000;", "\u2009 ,",
                                           "，", "\xC3", "\u200B", "x"};
  std::mt19937 random(20240611);
  for (const auto& text : texts) {
    ASSERT_EQ(pt::tidy_spacing(text), by_pattern(text)) << text;
    for (int round = 0; round < 4; ++round) {
      std::string sown = text;
      const int sowings = static_cast<int>(random() % 6) + 1;
      for (int k = 0; k < sowings; ++k) {
        std::size_t at = sown.empty() ? 0 : random() % (sown.size() + 1);
        // Inside a character only when the broken byte is meant: keep to character starts otherwise.
        while (at < sown.size() && (static_cast<unsigned char>(sown[at]) & 0xC0) == 0x80) ++at;
        sown.insert(at, pieces[random() % pieces.size()]);
      }
      ASSERT_EQ(pt::tidy_spacing(sown), by_pattern(sown)) << sown;
    }
  }
}
