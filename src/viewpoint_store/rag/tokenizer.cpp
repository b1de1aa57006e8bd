/*
 * Turns tokenizer JSON into one asset, then uses it to split search text into terms, find the
 * concepts a text touches and build id sequences of a fixed length. Reading tries a strict own
 * layout first and falls back to a lenient reader of the published layout; both routes end in a
 * step that fills derived fields the lookups depend on. Ids are built word by word: a direct
 * vocabulary hit, then word pieces, then character trigrams, then the unknown id, with concept ids
 * after the words. The process-wide asset is loaded on first use and only read afterwards; without
 * it, concept matching works from built-in tables.
 */
#include "viewpoint_store/rag/tokenizer.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "viewpoint_store/rag/asset_paths.hpp"
#include "viewpoint_store/rag/unicode.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
using core::json::Node;
using Kind = Node::Kind;

// Stands in for a concept that was read without a weight. The built-in fallback also gives this
// value to each match and does not consult the weights in the built-in table.
constexpr float kDefaultConceptWeight = 2.4f;

// The own form is read strictly; any fault sends the content on to the published-format reader,
// so the faults here carry no text.
struct OwnFormError {};
template <class T>
using Own = std::expected<T, OwnFormError>;
// Converts to the failed state of Own<T> for whichever T a reader returns, so the readers below
// share this one value.
const auto own_fail = std::unexpected(OwnFormError{});

bool is_number(const Node& n) { return n.kind == Kind::Unsigned || n.kind == Kind::Signed || n.kind == Kind::Float; }
double number_value(const Node& n) {
  switch (n.kind) {
    case Kind::Unsigned: return static_cast<double>(n.u);
    case Kind::Signed: return static_cast<double>(n.i);
    default: return n.f;
  }
}

// Two levels of absence: the outer failure rejects the whole asset, while an inner nullopt means
// the key was null and is treated as not given.
Own<std::optional<std::string>> opt_text(const Node& n) {
  if (n.kind == Kind::Null) return std::optional<std::string>{};
  if (n.kind != Kind::String) return own_fail;
  return std::optional<std::string>{n.text};
}

// One item that is not a string fails the whole list; nothing is dropped silently.
Own<std::vector<std::string>> text_list(const Node& n) {
  if (n.kind != Kind::Array) return own_fail;
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    if (item.kind != Kind::String) return own_fail;
    out.push_back(item.text);
  }
  return out;
}

// Each record object: known keys once, unknown keys skipped.
bool first_time(std::set<std::string>& seen, const std::string& key) { return seen.insert(key).second; }

// Tokens that are missing or null stay unset. A known key given twice fails, even if its first
// value was null.
Own<OrtTokenizerSpecialTokens> read_special(const Node& n) {
  if (n.kind != Kind::Object) return own_fail;
  OrtTokenizerSpecialTokens out;
  std::set<std::string> seen;
  for (const auto& [key, value] : n.entries) {
    std::optional<std::string>* slot = key == "pad" ? &out.pad : key == "unk" ? &out.unk
                                      : key == "cls" ? &out.cls : key == "sep" ? &out.sep : nullptr;
    // Unknown keys leave before the duplicate check, so repeating one does no harm.
    if (!slot) continue;
    if (!first_time(seen, key)) return own_fail;
    auto v = opt_text(value);
    if (!v) return own_fail;
    *slot = *v;
  }
  return out;
}

// Label and keywords must both be present, though either may be empty. A missing or null weight
// stays unset and is replaced by the default only when the concept matches.
Own<OrtTokenizerConcept> read_concept(const Node& n) {
  if (n.kind != Kind::Object) return own_fail;
  OrtTokenizerConcept out;
  bool has_label = false, has_keywords = false;
  std::set<std::string> seen;
  for (const auto& [key, value] : n.entries) {
    if (key != "label" && key != "keywords" && key != "weight") continue;
    if (!first_time(seen, key)) return own_fail;
    if (key == "label") {
      if (value.kind != Kind::String) return own_fail;
      out.label = value.text, has_label = true;
    } else if (key == "keywords") {
      auto list = text_list(value);
      if (!list) return own_fail;
      out.keywords = std::move(*list), has_keywords = true;
    } else if (value.kind != Kind::Null) {
      if (!is_number(value)) return own_fail;
      out.weight = static_cast<float>(number_value(value));
    }
  }
  if (!has_label || !has_keywords) return own_fail;
  return out;
}

// The semanticConcepts key is the one required member and so is what tells this form from a
// published file. Faults deeper down, such as a text weight, also reject the form as a whole, so a
// half-read asset is not returned.
Own<OrtTokenizerAsset> read_own_form(const Node& root) {
  if (root.kind != Kind::Object) return own_fail;
  OrtTokenizerAsset asset;
  bool has_concepts = false;
  std::set<std::string> seen;
  for (const auto& [key, value] : root.entries) {
    static const std::set<std::string> known = {"modelType", "maxLength", "wordpiecePrefix", "specialTokens",
                                                "vocab", "semanticConcepts", "lexicalBoosts"};
    if (!known.count(key)) continue;
    if (!first_time(seen, key)) return own_fail;
    if (key == "modelType" || key == "wordpiecePrefix") {
      auto v = opt_text(value);
      if (!v) return own_fail;
      (key == "modelType" ? asset.model_type : asset.wordpiece_prefix) = *v;
    } else if (key == "maxLength") {
      // Null leaves the length unset, but the key already counts as seen, so a second maxLength
      // still fails.
      if (value.kind == Kind::Null) continue;
      if (value.kind == Kind::Unsigned) asset.max_length = value.u;
      else if (value.kind == Kind::Signed && value.i >= 0) asset.max_length = static_cast<std::uint64_t>(value.i);
      else return own_fail;
    } else if (key == "specialTokens") {
      auto v = read_special(value);
      if (!v) return own_fail;
      asset.special_tokens = std::move(*v);
    } else if (key == "vocab") {
      if (value.kind != Kind::Object) return own_fail;
      for (const auto& [token, id] : value.entries) {
        // Ids are kept as signed 64-bit values. An unsigned id above 2^63 - 1 would turn negative
        // in the cast, so it fails the form instead. If a token is listed twice, the later id
        // replaces the earlier.
        if (id.kind == Kind::Signed) asset.vocab[token] = id.i;
        else if (id.kind == Kind::Unsigned && id.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          asset.vocab[token] = static_cast<std::int64_t>(id.u);
        else return own_fail;
      }
    } else if (key == "semanticConcepts") {
      if (value.kind != Kind::Array) return own_fail;
      for (const auto& item : value.items) {
        auto c = read_concept(item);
        if (!c) return own_fail;
        asset.semantic_concepts.push_back(std::move(*c));
      }
      has_concepts = true;
    } else {  // lexicalBoosts
      if (value.kind != Kind::Object) return own_fail;
      for (const auto& [term, boost] : value.entries) {
        if (!is_number(boost)) return own_fail;
        asset.lexical_boosts[term] = static_cast<float>(number_value(boost));
      }
    }
  }
  // An empty array passes here; the caller then fills in the default concepts.
  if (!has_concepts) return own_fail;
  return asset;
}

// Only the model object and its vocab object are required. Optional fields of the wrong type are
// passed over, unlike in the own form, so unusual files still load with those settings unset.
core::Result<OrtTokenizerAsset> read_published_form(std::string_view content) {
  auto parsed = core::json::parse(content);
  if (!parsed) return core::fail(parsed.error());
  const core::Json& root = *parsed;
  if (!root.is_object() || !root.contains("model") || !root["model"].is_object())
    return core::fail("unsupported tokenizer asset");
  const core::Json& model = root["model"];
  if (!model.contains("vocab") || !model["vocab"].is_object()) return core::fail("tokenizer vocab is missing");
  OrtTokenizerAsset asset;
  for (const auto& [token, id] : model["vocab"].items()) {
    // An unsigned number also answers true to is_number_integer, hence the double test before
    // reading as signed. Ids that are not integers or do not fit are left out, and the rest of the
    // vocabulary stays usable.
    if (id.is_number_integer() && !id.is_number_unsigned()) asset.vocab[token] = id.get<std::int64_t>();
    else if (id.is_number_unsigned() && id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      asset.vocab[token] = static_cast<std::int64_t>(id.get<std::uint64_t>());
  }
  if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
    // File order decides, not the order of the names: the first added token that equals one of
    // them after ASCII folding wins. The token's own spelling is returned, so "[PAD]" matches
    // "[pad]" but is later looked up as "[PAD]", which the vocabulary search tries first.
    auto pick = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
      for (const auto& token : root["added_tokens"]) {
        if (!token.is_object() || !token.contains("content") || !token["content"].is_string()) continue;
        std::string content_text = token["content"].get<std::string>();
        std::string folded = core::text::ascii_lower(content_text);
        for (auto name : names)
          if (folded == name) return content_text;
      }
      return std::nullopt;
    };
    asset.special_tokens.pad = pick({"[pad]", "<pad>"});
    asset.special_tokens.cls = pick({"[cls]", "<s>"});
    asset.special_tokens.sep = pick({"[sep]", "</s>"});
  }
  // The unknown token comes from the model section, not from the added tokens, so it is read even
  // when that list is absent.
  if (model.contains("unk_token") && model["unk_token"].is_string())
    asset.special_tokens.unk = model["unk_token"].get<std::string>();
  if (model.contains("type") && model["type"].is_string()) asset.model_type = model["type"].get<std::string>();
  if (root.contains("truncation") && root["truncation"].is_object()) {
    const auto& truncation = root["truncation"];
    if (truncation.contains("max_length")) {
      const auto& ml = truncation["max_length"];
      if (ml.is_number_unsigned()) asset.max_length = ml.get<std::uint64_t>();
      else if (ml.is_number_integer() && ml.get<std::int64_t>() >= 0)
        asset.max_length = static_cast<std::uint64_t>(ml.get<std::int64_t>());
    }
  }
  if (model.contains("continuing_subword_prefix") && model["continuing_subword_prefix"].is_string())
    asset.wordpiece_prefix = model["continuing_subword_prefix"].get<std::string>();
  // The published layout is not searched for concepts or boosts, so the built-in ones are copied
  // in. This has to happen before the derived fields are filled, or the lowered keywords would not
  // cover them.
  asset.semantic_concepts = default_semantic_concepts();
  asset.lexical_boosts = default_lexical_boosts();
  return asset;
}

// Gives one inner list per concept, in the same order, even for a concept without keywords. The
// matching code pairs both lists by index and depends on this.
std::vector<std::vector<std::string>> lower_keywords(const std::vector<OrtTokenizerConcept>& concepts) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : concepts) {
    out.emplace_back();
    for (const auto& keyword : c.keywords) out.back().push_back(lower_text(keyword));
  }
  return out;
}

// Must run once vocabulary and concepts are final. With the longest key left at 0, the word-piece
// search would have no length to try and each word would drop to trigrams. The length is counted
// in characters because that search moves by characters, not bytes.
void finish(OrtTokenizerAsset& asset) {
  std::size_t longest = 0;
  for (const auto& [key, id] : asset.vocab) longest = std::max(longest, core::text::char_count(key));
  asset.longest_vocab_key = longest;
  asset.lowered_keywords = lower_keywords(asset.semantic_concepts);
}

// Built on first call and kept, as the fallback may be needed for text after text. C++ makes the
// initialisation of a local static thread-safe, so no lock is needed.
const std::vector<OrtTokenizerConcept>& builtin_concepts() {
  static const auto concepts = default_semantic_concepts();
  return concepts;
}
const std::vector<std::vector<std::string>>& builtin_lowered_keywords() {
  static const auto lowered = lower_keywords(builtin_concepts());
  return lowered;
}

// Hyphen, underscore and apostrophe cut too, so "self-attention" becomes the two terms "self" and
// "attention". Concept matching works on the uncut text and can still find the hyphenated form.
bool is_term_separator(char32_t c) {
  switch (c) {
    case U',': case U'.': case U';': case U':': case U'!': case U'?': case U'(': case U')': case U'[':
    case U']': case U'{': case U'}': case U'"': case U'\'': case U'/': case U'-': case U'_': case U'\\':
      return true;
    default:
      return core::text::is_white_space(c);
  }
}

}  // namespace

// In UTF-8 each character outside ASCII has only bytes of 0x80 and above, so a byte scan is enough
// to choose the cheap path.
std::string lower_text(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return core::text::to_lower(text);
  return core::text::ascii_lower(text);
}

// Labels do double duty: they name a match and are also looked up in the vocabulary for an extra
// token id, so renaming one can change the ids of a text. The order of the rows does not affect
// the result, which is sorted by label.
std::vector<OrtTokenizerConcept> default_semantic_concepts() {
  return {
      {"concept:transformer-attention", {"transformer", "attention", "self-attention", "注意力", "注意力机制"}, 2.4f},
      {"concept:local-first-hub",
       {"本地优先", "local-first", "local first", "知识中枢", "knowledge hub", "私人知识引擎"},
       2.4f},
      {"concept:annotation-layer", {"批注", "annotation", "annotations", "highlight", "高亮"}, 2.4f},
      {"concept:paper-source", {"论文", "paper", "papers", "arxiv", "doi"}, 2.4f},
      {"concept:book-source", {"图书", "book", "books", "isbn", "douban", "amazon"}, 2.4f},
      {"concept:clip-ingest", {"剪藏", "clip", "clips", "capture"}, 2.2f},
      {"concept:memory-engine", {"flashcard", "flashcards", "闪卡", "记忆引擎"}, 2.3f},
  };
}

std::unordered_map<std::string, float> default_lexical_boosts() {
  return {
      {"transformer", 1.8f}, {"attention", 1.7f}, {"embedding", 1.6f}, {"knowledge", 1.35f}, {"hub", 1.35f},
      {"paper", 1.35f},      {"book", 1.35f},     {"annotation", 1.4f}, {"viewpoint", 1.4f}, {"flashcard", 1.45f},
      {"playlist", 1.35f},   {"chronicle", 1.3f}, {"audio", 1.25f},     {"tts", 1.25f},      {"知识中枢", 1.7f},
      {"本地优先", 1.7f},    {"批注", 1.5f},      {"观点", 1.5f},       {"论文", 1.45f},     {"图书", 1.45f},
      {"闪卡", 1.45f},       {"书单", 1.4f},      {"人物编年", 1.3f},
      // The front-end's name of its read-aloud section.
      {"朗读", 1.25f},
  };
}

// When the own form fails, the content is parsed again and the error returned is the published
// reader's. An own-form file with one bad weight and no model section therefore reports an
// unsupported asset, not the weight.
core::Result<OrtTokenizerAsset> parse_ort_tokenizer_asset_content(std::string_view content) {
  if (auto node = core::json::parse_node(content)) {
    if (auto own = read_own_form(*node)) {
      // An empty list or map is treated like a missing one, so a file cannot switch the defaults
      // off by leaving them empty.
      if (own->semantic_concepts.empty()) own->semantic_concepts = default_semantic_concepts();
      if (own->lexical_boosts.empty()) own->lexical_boosts = default_lexical_boosts();
      finish(*own);
      return std::move(*own);
    }
  }
  auto published = read_published_form(content);
  if (published) finish(*published);
  return published;
}

std::optional<OrtTokenizerAsset> load_ort_tokenizer_asset_file(const std::string& path) {
  auto content = core::files::read_file(path);
  if (!content || !core::text::is_valid_utf8(*content)) return std::nullopt;
  auto asset = parse_ort_tokenizer_asset_content(*content);
  if (!asset) return std::nullopt;
  return std::move(*asset);
}

// The outcome of the first call is kept, including a failure: a file that appears later is not
// picked up until the process restarts. The pointer refers to static storage, so callers must not
// free it.
const OrtTokenizerAsset* ort_tokenizer_asset() {
  static std::once_flag once;
  static std::optional<OrtTokenizerAsset> asset;
  std::call_once(once, [] {
    if (auto path = tokenizer_asset_path()) asset = load_ort_tokenizer_asset_file(*path);
  });
  return asset ? &*asset : nullptr;
}

// Counting is done on decoded characters, so a two-character Chinese word is long enough although
// it takes six bytes. For "a local-first hub" the single "a" is dropped and "local", "first" and
// "hub" remain. Case is kept, which lets a later lookup try the exact spelling.
std::vector<std::string> tokenize_rag_query(std::string_view text) {
  std::vector<std::string> terms;
  const std::u32string chars = core::text::decode_utf8(text);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    // The extra round at the end of the text closes the last term. Neighbouring separators give a
    // length of 0 and add nothing.
    if (i == chars.size() || is_term_separator(chars[i])) {
      if (i - start >= 2) terms.push_back(core::text::encode_utf8(std::u32string_view(chars).substr(start, i - start)));
      start = i + 1;
    }
  }
  return terms;
}

// The exact spelling wins over the lower-case one, so a vocabulary holding both "Hub" and "hub"
// keeps them apart. The fallback goes one way: "Hub" finds "hub", but "hub" does not find "Hub".
std::optional<std::int64_t> tokenizer_vocab_id(const OrtTokenizerAsset& asset, std::string_view token) {
  if (asset.vocab.empty()) return std::nullopt;
  if (auto it = asset.vocab.find(std::string(token)); it != asset.vocab.end()) return it->second;
  if (auto it = asset.vocab.find(lower_text(token)); it != asset.vocab.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, float>> semantic_alias_matches(std::string_view text,
                                                                  const OrtTokenizerAsset* asset) {
  const std::string lowered = lower_text(text);
  std::map<std::string, float> found;
  // Plain substring search, so the keyword "paper" is also found inside "papers", and phrases with
  // spaces or hyphens work without being split.
  auto any_keyword = [&](const std::vector<std::string>& keywords) {
    for (const auto& keyword : keywords)
      if (lowered.find(keyword) != std::string::npos) return true;
    return false;
  };
  if (asset) {
    // An asset filled by hand may lack the lowered lists; the sizes then differ and the keywords
    // are lowered on the spot, which is slower but gives the same matches.
    const bool cached = asset->lowered_keywords.size() == asset->semantic_concepts.size();
    for (std::size_t i = 0; i < asset->semantic_concepts.size(); ++i) {
      const auto& concept_entry = asset->semantic_concepts[i];
      bool hit = cached ? any_keyword(asset->lowered_keywords[i])
                        : any_keyword(lower_keywords({concept_entry}).front());
      if (!hit) continue;
      float weight = concept_entry.weight.value_or(kDefaultConceptWeight);
      // Two concepts may share a label; the larger weight is kept, so 2.2 and 2.4 give 2.4 in
      // either order.
      auto [it, inserted] = found.emplace(concept_entry.label, weight);
      if (!inserted) it->second = std::fmax(it->second, weight);  // a NaN never wins over a number
    }
  }
  // The built-in table is consulted both without an asset and when none of the asset's concepts
  // match. One hit from the asset is enough to leave it out.
  if (found.empty()) {
    const auto& concepts = builtin_concepts();
    const auto& keywords = builtin_lowered_keywords();
    for (std::size_t i = 0; i < concepts.size(); ++i)
      if (any_keyword(keywords[i])) found.emplace(concepts[i].label, kDefaultConceptWeight);
  }
  return {found.begin(), found.end()};
}

std::vector<std::pair<std::string, float>> semantic_alias_matches(std::string_view text) {
  return semantic_alias_matches(text, ort_tokenizer_asset());
}

// Unset gives 24; a set value is raised to at least 4, so 0 gives 4 and 128 stays 128.
std::size_t tokenizer_sequence_length(const OrtTokenizerAsset& asset) {
  if (!asset.max_length) return 24;
  return static_cast<std::size_t>(std::max<std::uint64_t>(*asset.max_length, 4));
}

// Falls back to id 0 when there is no pad token or the vocabulary does not hold it.
std::int64_t tokenizer_pad_id(const OrtTokenizerAsset& asset) {
  if (asset.special_tokens.pad)
    if (auto id = tokenizer_vocab_id(asset, *asset.special_tokens.pad)) return *id;
  return 0;
}

// Order of the result: the cls id, the word ids, concept ids, the sep id, then padding. Each
// special id is left out if its token is unset or unknown to the vocabulary, except that unknown
// words fall back to id 1 and padding to 0.
std::vector<std::int64_t> tokenize_text_with_asset(std::string_view text, const OrtTokenizerAsset& asset) {
  const std::size_t length = tokenizer_sequence_length(asset);
  auto special = [&](const std::optional<std::string>& token) -> std::optional<std::int64_t> {
    if (!token) return std::nullopt;
    return tokenizer_vocab_id(asset, *token);
  };
  const auto cls = special(asset.special_tokens.cls);
  const auto sep = special(asset.special_tokens.sep);
  const std::int64_t unk = special(asset.special_tokens.unk).value_or(1);
  const std::int64_t pad = tokenizer_pad_id(asset);
  // The comparison is case-sensitive. With another or no model type, words absent from the
  // vocabulary go straight to trigrams.
  const bool wordpiece = asset.model_type && *asset.model_type == "WordPiece";
  const std::string prefix = asset.wordpiece_prefix.value_or("##");
  const std::size_t prefix_chars = core::text::char_count(prefix);

  std::vector<std::int64_t> ids;
  if (cls) ids.push_back(*cls);
  // Ids past the sequence length are cut at the end anyway (concept and sep ids included), so the
  // words after that point cannot change the result.
  for (const auto& word : tokenize_rag_query(text)) {
    if (ids.size() >= length) break;
    if (auto id = tokenizer_vocab_id(asset, word)) {
      ids.push_back(*id);
      continue;
    }
    const std::u32string chars = core::text::decode_utf8(lower_text(word));
    const std::size_t n = chars.size();
    if (wordpiece && !asset.vocab.empty()) {
      // Pieces are collected apart from the ids, so a word that fails halfway leaves none of them
      // behind and can start afresh with trigrams.
      std::vector<std::int64_t> pieces;
      std::size_t start = 0;
      bool ok = true;
      while (start < n) {
        // A candidate longer than every vocabulary key can never be found (lower-casing never
        // shortens a text), so the search starts at the longest length that can still match.
        std::size_t budget = asset.longest_vocab_key;
        // Later pieces carry the prefix, which uses up part of the key length. With keys "view"
        // and "##point" the longest is 7: "viewpoint" is first tried at 7 characters and shrinks
        // to "view", then 7 - 2 = 5 characters remain to try and "##point" matches at once.
        if (start > 0) budget = budget > prefix_chars ? budget - prefix_chars : 0;
        std::size_t end = std::min(n, start + budget);
        bool hit = false;
        // Longest match first. A piece once taken is not given back, so a word can fail here even
        // if a shorter early piece would have let the rest match.
        for (; end > start; --end) {
          std::string candidate = start > 0 ? prefix : std::string();
          candidate += core::text::encode_utf8(std::u32string_view(chars).substr(start, end - start));
          if (auto id = tokenizer_vocab_id(asset, candidate)) {
            pieces.push_back(*id);
            start = end;
            hit = true;
            break;
          }
        }
        if (!hit) {
          ok = false;
          break;
        }
      }
      if (ok) {
        ids.insert(ids.end(), pieces.begin(), pieces.end());
        continue;
      }
    }
    // Last resort before the unknown id: only ASCII letters, digits and the common Chinese range
    // stay, and the characters around a removed one become neighbours.
    std::u32string kept;
    for (char32_t c : chars)
      if (unicode::is_kept_char(c)) kept.push_back(c);
    bool any = false;
    if (kept.size() >= 3) {
      // Overlapping windows: "hubs" gives "hub" and "ubs". Windows missing from the vocabulary are
      // skipped, and the word gets a single unknown id if none is found or fewer than three
      // characters remain.
      for (std::size_t i = 0; i + 3 <= kept.size(); ++i)
        if (auto id = tokenizer_vocab_id(asset, core::text::encode_utf8(std::u32string_view(kept).substr(i, 3)))) {
          ids.push_back(*id);
          any = true;
        }
    }
    if (!any) ids.push_back(unk);
  }
  // Concepts and sep come only if the words left room. With length 4, a cls id and three word ids
  // fill the sequence, and the sep id is not added.
  if (ids.size() < length) {
    for (const auto& [label, weight] : semantic_alias_matches(text, &asset))
      if (auto id = tokenizer_vocab_id(asset, label)) ids.push_back(*id);
    if (sep) ids.push_back(*sep);
  }
  // Cuts and pads in one step. One word can add several ids past the limit, since the loop checks
  // the size only between words; a short sequence is filled up, for example four ids at length 6
  // gain two pad ids.
  ids.resize(length, pad);
  return ids;
}

}  // namespace vessa::viewpoint_store::rag
