#pragma once
// Scores a converted document against a reference document of the same PDF: how much of the
// reference's body text we have, how much of it in the reference's order, and how many of its
// section headings we found as headings.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "paper_engine/converter/layout_pages.hpp"
#include "paper_engine/text.hpp"

namespace paper_test {

// The places of a shared fixture folder ("papers", "documents"): beside the checkout, or, from a
// worktree, beside the folder of worktrees. A skip names both.
inline std::pair<std::filesystem::path, std::filesystem::path> fixture_places(const char* name) {
  const std::filesystem::path source(VESSA_SOURCE_DIR);
  return {(source / ".." / "shared" / "fixtures" / name).lexically_normal(),
          (source / ".." / ".." / "shared" / "fixtures" / name).lexically_normal()};
}

// The first of the two places that exists, else the second.
inline std::filesystem::path fixture_folder(const char* name) {
  auto [beside, from_worktree] = fixture_places(name);
  return std::filesystem::is_directory(beside) ? beside : from_worktree;
}

struct Score {
  double coverage = 0;        // share of the reference's body words that we have
  double order = 0;           // share of found reference paragraphs that stand in reference order
  double headings = 0;        // share of reference headings found as headings
  std::size_t ref_words = 0, ref_paragraphs = 0, ref_headings = 0, ref_tables = 0, our_tables = 0;
};

// Words: runs of letters and digits, lower-cased; a hyphen (and the break after it) inside a word
// is dropped on both sides, so "eir- mod" and "eirmod" compare equal.
inline std::vector<std::string> words_of(const std::string& raw) {
  std::string text = vessa::paper_engine::converter::expand_ligatures(raw);
  std::vector<std::string> out;
  std::string cur;
  auto cps = vessa::paper_engine::text::code_points(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (vessa::paper_engine::text::is_alphanumeric(c)) {
      std::string one;
      vessa::core::text::append_utf8(one, c);
      cur += vessa::core::text::to_lower(one);
      continue;
    }
    if ((c == '-' || c == 0xAD) && !cur.empty()) {
      std::size_t j = i + 1;
      while (j < cps.size() && cps[j] == ' ') ++j;
      if (j < cps.size() && vessa::paper_engine::text::is_alphanumeric(cps[j])) {
        i = j - 1;
        continue;
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct Piece {
  std::string label;
  std::string text;
  int page_no = 0;  // of its first place on the pages, 0 when it has none
};

// The body's text items in reading order, list members and the captions of floats included;
// furniture left out.
inline std::vector<Piece> body_pieces(const nlohmann::json& doc) {
  std::vector<Piece> out;
  std::set<std::string> seen;
  auto resolve = [&](const std::string& ref) -> const nlohmann::json* {
    auto slash = ref.rfind('/');
    if (ref.size() < 3 || slash == std::string::npos || slash < 2) return nullptr;
    std::string coll = ref.substr(2, slash - 2);
    std::size_t i = std::stoul(ref.substr(slash + 1));
    if (!doc.contains(coll) || i >= doc[coll].size()) return nullptr;
    return &doc[coll][i];
  };
  std::function<void(const nlohmann::json&, int)> walk = [&](const nlohmann::json& children, int depth) {
    if (depth > 8) return;
    for (const auto& c : children) {
      std::string ref = c.value("$ref", c.value("cref", ""));
      if (!seen.insert(ref).second) continue;
      const nlohmann::json* item = resolve(ref);
      if (item == nullptr) continue;
      std::string label = item->value("label", "");
      if (item->value("content_layer", "body") == "furniture" || label == "page_header" || label == "page_footer") continue;
      if (ref.starts_with("#/texts/")) {
        int page = 0;
        if (item->contains("prov") && item->at("prov").is_array() && !item->at("prov").empty()) page = item->at("prov")[0].value("page_no", 0);
        out.push_back(Piece{label, item->value("text", ""), page});
        if (item->contains("children")) walk((*item)["children"], depth + 1);
      } else if (ref.starts_with("#/groups/")) {
        walk((*item)["children"], depth + 1);
      } else if (item->contains("captions")) {
        walk((*item)["captions"], depth + 1);
        if (ref.starts_with("#/tables/") && item->contains("data") && item->at("data").is_object()) {
          std::string cells;
          for (const auto& cell : item->at("data").value("table_cells", nlohmann::json::array())) cells += cell.value("text", "") + " ";
          out.push_back(Piece{"table", cells});
        }
      }
    }
  };
  walk(doc["body"]["children"], 0);
  return out;
}

inline Score score(const nlohmann::json& ours, const nlohmann::json& reference) {
  Score s;
  auto our_pieces = body_pieces(ours);
  auto ref_pieces = body_pieces(reference);
  std::vector<std::string> our_words;
  std::map<std::string, long> bag;
  for (const auto& p : our_pieces) {
    for (auto& w : words_of(p.text)) {
      ++bag[w];
      our_words.push_back(std::move(w));
    }
  }
  std::size_t ref_total = 0, matched = 0;
  for (const auto& p : ref_pieces) {
    if (p.label == "table") continue;  // cell texts are scored with the tables
    for (const auto& w : words_of(p.text)) {
      ++ref_total;
      auto it = bag.find(w);
      if (it != bag.end() && it->second > 0) --it->second, ++matched;
    }
  }
  s.ref_words = ref_total;
  s.coverage = ref_total ? static_cast<double>(matched) / ref_total : 1.0;

  // Order: every reference paragraph is placed where its first five words occur in our text;
  // the longest chain of paragraphs whose places rise is the part in order.
  std::map<std::string, std::vector<std::size_t>> grams;
  auto gram = [](const std::vector<std::string>& w, std::size_t at, std::size_t n) {
    std::string g;
    for (std::size_t k = at; k < at + n; ++k) g += w[k] + " ";
    return g;
  };
  constexpr std::size_t N = 5;
  for (std::size_t i = 0; i + N <= our_words.size(); ++i) grams[gram(our_words, i, N)].push_back(i);
  std::vector<std::vector<std::size_t>> places;
  for (const auto& p : ref_pieces) {
    if (p.label != "text" && p.label != "list_item" && p.label != "footnote" && p.label != "caption") continue;
    auto w = words_of(p.text);
    if (w.size() < N + 3) continue;
    ++s.ref_paragraphs;
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k + N <= w.size() && at.empty() && k < 8; ++k) {
      auto it = grams.find(gram(w, k, N));
      if (it != grams.end()) at = it->second;
    }
    if (!at.empty()) places.push_back(at);
  }
  std::vector<std::size_t> tails;  // patience sort over choices, each paragraph picks one place
  for (const auto& choices : places) {
    std::vector<std::size_t> sorted(choices.rbegin(), choices.rend());
    for (std::size_t v : sorted) {
      auto it = std::lower_bound(tails.begin(), tails.end(), v);
      if (it == tails.end()) tails.push_back(v); else *it = v;
    }
  }
  s.order = places.empty() ? 1.0 : static_cast<double>(tails.size()) / places.size();

  // Heading keys are their words in sorted order: a number printed before or after the title
  // ("1 Introduction", "Introduction 1") is the same heading.
  auto heading_key = [](const std::string& text) {
    auto w = words_of(text);
    std::sort(w.begin(), w.end());
    std::string k;
    for (auto& x : w) k += x + " ";
    return k;
  };
  std::vector<std::string> our_heads;
  for (const auto& p : our_pieces) {
    if (p.label == "section_header" || p.label == "title") our_heads.push_back(heading_key(p.text));
  }
  std::size_t found = 0;
  for (const auto& p : ref_pieces) {
    if (p.label != "section_header" && p.label != "title") continue;
    std::string k = heading_key(p.text);
    if (k.empty()) continue;
    ++s.ref_headings;
    bool hit = std::any_of(our_heads.begin(), our_heads.end(), [&](const std::string& h) {
      if (h.empty()) return false;
      const std::string& longer = h.size() >= k.size() ? h : k;
      const std::string& shorter = h.size() >= k.size() ? k : h;
      return longer.find(shorter) != std::string::npos && shorter.size() * 10 >= longer.size() * 6;
    });
    found += hit ? 1 : 0;
  }
  s.headings = s.ref_headings ? static_cast<double>(found) / s.ref_headings : 1.0;
  s.ref_tables = reference.value("tables", nlohmann::json::array()).size();
  s.our_tables = ours.value("tables", nlohmann::json::array()).size();
  return s;
}

// Share of `reference`'s words that `ours` has in the same order: the longest common subsequence
// of the two word lists over the reference's length.
inline double in_order_share(const std::vector<std::string>& reference, const std::vector<std::string>& ours) {
  if (reference.empty()) return 1.0;
  std::map<std::string, int> ids;
  auto id = [&](const std::string& w) { return ids.emplace(w, static_cast<int>(ids.size())).first->second; };
  std::vector<int> a, b;
  for (const auto& w : reference) a.push_back(id(w));
  for (const auto& w : ours) b.push_back(id(w));
  std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

}  // namespace paper_test
