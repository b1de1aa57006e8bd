#include "viewpoint_store/rag/hash_embedding.hpp"

#include <array>
#include <cmath>

#include "core/text.hpp"
#include "viewpoint_store/rag/unicode.hpp"

namespace vessa::viewpoint_store::rag {
namespace {

constexpr std::array<std::string_view, 7> kConceptSlots = {
    "concept:transformer-attention", "concept:local-first-hub", "concept:annotation-layer", "concept:paper-source",
    "concept:book-source",           "concept:clip-ingest",     "concept:memory-engine",
};
constexpr std::array<std::string_view, 3> kRoles = {"primary", "secondary", "tertiary"};

std::size_t feature_slot(std::string_view key) { return 7 + static_cast<std::size_t>(rag_key_hash(key) % 249); }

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
          sign_applies = r != 0;
        }
        std::uint64_t hash = rag_key_hash(key);
        auto dim = static_cast<std::uint16_t>(hash % kEmbeddingDim);
        bool taken = false;
        for (const auto& e : slots[i]) taken = taken || e.dim == dim;
        if (taken) continue;
        float weight = (sign_applies && (hash & 256)) ? -magnitude : magnitude;
        slots[i].push_back({dim, weight});
      }
    }
  }
};

const ProjectionTable& projection_table() {
  static const ProjectionTable table;
  return table;
}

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
  float sum = 0;
  for (float v : values) sum += v * v;
  float norm = std::sqrt(sum);
  if (norm > kZeroThreshold)
    for (float& v : values) v /= norm;
}

void hash_embedding_feature(std::vector<float>& vector, std::string_view family, std::string_view feature,
                            float weight) {
  if (feature.empty() || std::fabs(weight) <= kZeroThreshold) return;
  std::string a = std::string(family) + ":" + std::string(feature);
  std::string b = std::string(feature) + ":" + std::string(family) + ":secondary";
  std::string c = a + ":tertiary";
  vector[feature_slot(a)] += weight;
  vector[feature_slot(b)] += 0.65f * weight;
  vector[feature_slot(c)] += -0.35f * weight;
}

std::vector<std::string> normalized_embedding_tokens(std::string_view text, const OrtTokenizerAsset* asset) {
  std::vector<std::string> tokens = tokenize_rag_query(text);
  auto filtered = unicode::filtered_lower(text);
  if (filtered.size() >= 3) {
    for (std::size_t i = 0; i + 3 <= filtered.size(); ++i) tokens.push_back(unicode::encode(filtered, i, i + 3));
  } else if (!filtered.empty()) {
    tokens.push_back(unicode::encode(filtered));
  }
  for (auto& [label, weight] : semantic_alias_matches(text, asset)) tokens.push_back(label);
  return tokens;
}

std::vector<float> build_ort_feature_vector(std::string_view text, const OrtTokenizerAsset* asset) {
  std::vector<float> f(kFeatureDim, 0.0f);
  for (const auto& [label, weight] : semantic_alias_matches(text, asset))
    for (std::size_t slot = 0; slot < kConceptSlots.size(); ++slot)
      if (label == kConceptSlots[slot]) f[slot] += weight;

  const auto terms = tokenize_rag_query(text);
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& term : terms) lowered.push_back(core::text::to_lower(term));
  for (const auto& lower : lowered) hash_embedding_feature(f, "token", lower, token_weight(lower, asset));
  for (std::size_t i = 0; i + 1 < lowered.size(); ++i)
    hash_embedding_feature(f, "pair", lowered[i] + "::" + lowered[i + 1], 1.15f);

  for (const auto& token : normalized_embedding_tokens(text, asset)) {
    float weight = 0.7f;
    if (token.starts_with("concept:")) {
      weight = 2.75f;
    } else {
      std::size_t n = core::text::char_count(token);
      weight = n > 7 ? 1.25f : n >= 4 ? 0.95f : 0.7f;
    }
    hash_embedding_feature(f, "semantic", token, weight);
  }

  auto filtered = unicode::filtered_lower(text);
  if (filtered.size() >= 4) {
    for (std::size_t i = 0; i + 4 <= filtered.size(); ++i)
      hash_embedding_feature(f, "char4", unicode::encode(filtered, i, i + 4), 0.55f);
  } else if (filtered.size() == 3) {
    hash_embedding_feature(f, "char3", unicode::encode(filtered), 0.75f);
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
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(build_embedding_vector(text, asset));
  return out;
}

}  // namespace vessa::viewpoint_store::rag
