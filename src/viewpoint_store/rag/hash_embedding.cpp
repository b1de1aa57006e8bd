/*
 * Turns text into a 384-value vector with hashing alone. A text first becomes 256 features: seven
 * slots for known concepts and the rest shared by hashed terms, term pairs and character runs.
 * That vector is scaled to unit length, spread over the output dimensions through a fixed table of
 * signed weights, squashed with tanh and scaled again. Key spellings, weights and even the order
 * of the float additions shape the result, so a change to one of them makes new vectors disagree
 * with stored ones.
 */
#include "viewpoint_store/rag/hash_embedding.hpp"

#include <array>
#include <cmath>

#include "core/text.hpp"
#include "viewpoint_store/rag/parallel.hpp"
#include "viewpoint_store/rag/unicode.hpp"

namespace vessa::viewpoint_store::rag {
namespace {

// A label's position is its feature slot, so the order is fixed. The count of seven is also
// written out in `slot_of` and `ProjectionTable`, which must change with it.
constexpr std::array<std::string_view, 7> kConceptSlots = {
    "concept:transformer-attention", "concept:local-first-hub", "concept:annotation-layer", "concept:paper-source",
    "concept:book-source",           "concept:clip-ingest",     "concept:memory-engine",
};
constexpr std::array<std::string_view, 3> kRoles = {"primary", "secondary", "tertiary"};

// FNV-1a fed piece by piece, so keys need not be built as strings.
struct KeyHash {
  std::uint64_t value = 1469598103934665603ULL;
  // Adding pieces in turn gives the same value as hashing their concatenation, so "token", ":" and
  // "cat" hash as "token:cat".
  KeyHash& add(std::string_view bytes) {
    for (unsigned char byte : bytes) {
      value ^= byte;
      value *= 1099511628211ULL;
    }
    return *this;
  }
};

// Gives 7 to 255: hashed features share slots among themselves but never touch the concept slots 0
// to 6.
std::size_t slot_of(std::uint64_t hash) { return 7 + static_cast<std::size_t>(hash % 249); }

// The kept characters of a text's lower-case form as UTF-8, with each character's byte offset, so
// runs of characters are views into one buffer.
struct FilteredText {
  std::string bytes;
  // For "abc" this is 0, 1, 2, 3. The end entry lets `run` reach the last character and makes
  // `size()` 0, not a wrapped-around value, for a text with nothing kept.
  std::vector<std::size_t> offsets;  // one per character, plus the end
  explicit FilteredText(std::string_view text) {
    for (char32_t c : core::text::decode_utf8(lower_text(text))) {
      if (!unicode::is_kept_char(c)) continue;
      offsets.push_back(bytes.size());
      core::text::append_utf8(bytes, c);
    }
    offsets.push_back(bytes.size());
  }
  std::size_t size() const { return offsets.size() - 1; }
  // Needs i + n <= size(). The view points into `bytes`, so it must not outlive this object.
  std::string_view run(std::size_t i, std::size_t n) const {
    return std::string_view(bytes).substr(offsets[i], offsets[i + n] - offsets[i]);
  }
};

// `chars` counts characters, not bytes: 8 or more weigh 1.25, 4 to 7 weigh 0.95, fewer 0.7.
float semantic_weight(std::string_view token, std::size_t chars) {
  if (token.starts_with("concept:")) return 2.75f;
  return chars > 7 ? 1.25f : chars >= 4 ? 0.95f : 0.7f;
}

struct ProjectionEntry {
  std::uint16_t dim;
  float weight;
};

// Each feature slot feeds at most three output dimensions; when two roles land on one dimension
// only the earlier role counts there.
struct ProjectionTable {
  std::array<std::vector<ProjectionEntry>, kFeatureDim> slots;
  ProjectionTable() {
    for (std::size_t i = 0; i < kFeatureDim; ++i) {
      for (std::size_t r = 0; r < kRoles.size(); ++r) {
        std::string key;
        float magnitude = 0;
        bool sign_applies = true;
        if (i >= 7) {
          key = "ort-proj:" + std::string(kRoles[r]) + ":" + std::to_string(i - 7);
          magnitude = r == 0 ? 1.0f : r == 1 ? 0.3f : 0.18f;
        } else {
          key = "semantic-basis:" + std::string(kConceptSlots[i]) + ":" + std::string(kRoles[r]);
          magnitude = r == 0 ? 1.0f : r == 1 ? 0.42f : 0.2f;
          // A concept's primary weight stays positive whatever its hash; its other roles, and all
          // roles of hashed slots, take their sign from bit 8 of the hash.
          sign_applies = r != 0;
        }
        std::uint64_t hash = rag_key_hash(key);
        auto dim = static_cast<std::uint16_t>(hash % kEmbeddingDim);
        bool taken = false;
        for (const auto& e : slots[i]) taken = taken || e.dim == dim;
        // If the roles hash to dimensions 10, 40 and 10, the tertiary one is dropped, not added to
        // the first.
        if (taken) continue;
        float weight = (sign_applies && (hash & 256)) ? -magnitude : magnitude;
        slots[i].push_back({dim, weight});
      }
    }
  }
};

const ProjectionTable& projection_table() {
  // Built on first use; the language makes that initialisation happen once even when several
  // embedding threads arrive together.
  static const ProjectionTable table;
  return table;
}

// A boost listed for the lower-case term replaces the length-based weight rather than multiplying
// it.
float token_weight(const std::string& lower, const OrtTokenizerAsset* asset) {
  if (asset && !asset->lexical_boosts.empty())
    if (auto it = asset->lexical_boosts.find(lower); it != asset->lexical_boosts.end()) return it->second;
  std::size_t n = core::text::char_count(lower);
  if (n >= 10) return 1.45f;
  if (n >= 6) return 1.2f;
  return 1.0f;
}

}  // namespace

std::uint64_t rag_key_hash(std::string_view key) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool is_zero_vector(const std::vector<float>& values) {
  for (float v : values)
    if (std::fabs(v) > kZeroThreshold) return false;
  return true;
}

void scale_to_unit_length(std::vector<float>& values) {
  // Summed in single precision and in index order; a wider sum could change the last bits of the
  // results.
  float sum = 0;
  for (float v : values) sum += v * v;
  float norm = std::sqrt(sum);
  if (norm > kZeroThreshold)
    for (float& v : values) v /= norm;
}

// `vector` needs kFeatureDim entries. A weight of 2 adds 2, 1.3 and -0.7 to three slots, which may
// coincide; contributions then add up.
void hash_embedding_feature(std::vector<float>& vector, std::string_view family, std::string_view feature,
                            float weight) {
  if (feature.empty() || std::fabs(weight) <= kZeroThreshold) return;
  KeyHash a;
  a.add(family).add(":").add(feature);  // family:feature
  KeyHash c = a;
  c.add(":tertiary");                   // family:feature:tertiary
  KeyHash b;
  b.add(feature).add(":").add(family).add(":secondary");  // the feature comes first here
  vector[slot_of(a.value)] += weight;
  vector[slot_of(b.value)] += 0.65f * weight;
  vector[slot_of(c.value)] += -0.35f * weight;
}

// Lists the same strings, in the same order, as the "semantic" features of
// `build_ort_feature_vector`; repeats are kept.
std::vector<std::string> normalized_embedding_tokens(std::string_view text, const OrtTokenizerAsset* asset) {
  std::vector<std::string> tokens = tokenize_rag_query(text);
  FilteredText filtered(text);
  if (filtered.size() >= 3) {
    for (std::size_t i = 0; i + 3 <= filtered.size(); ++i) tokens.emplace_back(filtered.run(i, 3));
  } else if (filtered.size() > 0) {
    tokens.emplace_back(filtered.bytes);
  }
  for (auto& [label, weight] : semantic_alias_matches(text, asset)) tokens.push_back(label);
  return tokens;
}

std::vector<float> build_ort_feature_vector(std::string_view text, const OrtTokenizerAsset* asset) {
  std::vector<float> f(kFeatureDim, 0.0f);
  // The alias matches feed both the concept slots and the semantic features; one call serves both.
  const auto matches = semantic_alias_matches(text, asset);
  // A label without a concept slot adds nothing here but still counts as a hashed semantic feature
  // below.
  for (const auto& [label, weight] : matches)
    for (std::size_t slot = 0; slot < kConceptSlots.size(); ++slot)
      if (label == kConceptSlots[slot]) f[slot] += weight;

  const auto terms = tokenize_rag_query(text);
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& term : terms) lowered.push_back(lower_text(term));
  for (const auto& lower : lowered) hash_embedding_feature(f, "token", lower, token_weight(lower, asset));
  std::string pair;
  // Terms a, b, c give "a::b" and "b::c"; comparing i + 1 keeps an empty list from wrapping
  // around.
  for (std::size_t i = 0; i + 1 < lowered.size(); ++i) {
    pair.assign(lowered[i]).append("::").append(lowered[i + 1]);
    hash_embedding_feature(f, "pair", pair, 1.15f);
  }

  // Semantic features: the terms as written, the filtered text's 3-character runs (or the whole
  // filtered text when shorter), then the concept ids.
  FilteredText filtered(text);
  for (const auto& term : terms) hash_embedding_feature(f, "semantic", term, semantic_weight(term, core::text::char_count(term)));
  if (filtered.size() >= 3) {
    for (std::size_t i = 0; i + 3 <= filtered.size(); ++i) hash_embedding_feature(f, "semantic", filtered.run(i, 3), 0.7f);
  } else if (filtered.size() > 0) {
    hash_embedding_feature(f, "semantic", filtered.bytes, 0.7f);
  }
  // The match's own weight counts only in the concept slots; here the label's prefix or length
  // decides.
  for (const auto& [label, weight] : matches) hash_embedding_feature(f, "semantic", label, semantic_weight(label, core::text::char_count(label)));

  // Five kept characters give two char4 runs, exactly three give one char3 feature, and fewer give
  // neither.
  if (filtered.size() >= 4) {
    for (std::size_t i = 0; i + 4 <= filtered.size(); ++i) hash_embedding_feature(f, "char4", filtered.run(i, 4), 0.55f);
  } else if (filtered.size() == 3) {
    hash_embedding_feature(f, "char3", filtered.bytes, 0.75f);
  }
  scale_to_unit_length(f);
  return f;
}

std::vector<float> build_ort_feature_vector(std::string_view text) {
  return build_ort_feature_vector(text, ort_tokenizer_asset());
}

std::vector<float> project_feature_vector(const std::vector<float>& f) {
  std::vector<float> out(kEmbeddingDim, 0.0f);
  if (is_zero_vector(f)) return out;
  const auto& table = projection_table();
  for (std::size_t i = 0; i < f.size() && i < kFeatureDim; ++i) {
    if (std::fabs(f[i]) <= kZeroThreshold) continue;
    for (const auto& e : table.slots[i]) out[e.dim] += f[i] * e.weight;
  }
  // tanh is not linear, so it must come between the two scalings: the input's length affects how
  // strongly large values are flattened.
  for (float& v : out) v = std::tanh(v);
  scale_to_unit_length(out);
  return out;
}

std::vector<float> build_embedding_vector(std::string_view text, const OrtTokenizerAsset* asset) {
  return project_feature_vector(build_ort_feature_vector(text, asset));
}

std::vector<float> build_embedding_vector(std::string_view text) {
  return build_embedding_vector(text, ort_tokenizer_asset());
}

std::vector<std::vector<float>> embed_texts_with_projection(const std::vector<std::string>& texts) {
  const OrtTokenizerAsset* asset = ort_tokenizer_asset();
  // Sized beforehand so that each task writes only its own element: no lock is needed, and results
  // keep the order of `texts`.
  std::vector<std::vector<float>> out(texts.size());
  parallel_for(texts.size(), [&](std::size_t i) { out[i] = build_embedding_vector(texts[i], asset); });
  return out;
}

}  // namespace vessa::viewpoint_store::rag
