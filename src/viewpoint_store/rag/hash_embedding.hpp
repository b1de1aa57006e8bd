#pragma once
// Embeddings without a model: a 256-value feature vector of concept and hashed slots, projected into
// the index's 384 dimensions. Every constant here is part of the stored vectors' format.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "viewpoint_store/rag/tokenizer.hpp"

namespace vessa::viewpoint_store::rag {

inline constexpr std::size_t kFeatureDim = 256;
inline constexpr std::size_t kEmbeddingDim = 384;
inline constexpr float kZeroThreshold = 1.1920929e-7f;

// 64-bit FNV-1a with the offset basis 1469598103934665603.
std::uint64_t rag_key_hash(std::string_view key);
bool is_zero_vector(const std::vector<float>& values);
// Divides by the single-precision Euclidean length when it exceeds the zero threshold.
void scale_to_unit_length(std::vector<float>& values);

void hash_embedding_feature(std::vector<float>& vector, std::string_view family, std::string_view feature,
                            float weight);
std::vector<std::string> normalized_embedding_tokens(std::string_view text, const OrtTokenizerAsset* asset);
// `asset` null means no tokenizer asset; the overloads without it use the process-wide asset.
std::vector<float> build_ort_feature_vector(std::string_view text, const OrtTokenizerAsset* asset);
std::vector<float> build_ort_feature_vector(std::string_view text);
// Projects a feature vector into 384 dimensions (tanh, unit length); all zero stays all zero.
std::vector<float> project_feature_vector(const std::vector<float>& features);
std::vector<float> build_embedding_vector(std::string_view text, const OrtTokenizerAsset* asset);
std::vector<float> build_embedding_vector(std::string_view text);
std::vector<std::vector<float>> embed_texts_with_projection(const std::vector<std::string>& texts);

}  // namespace vessa::viewpoint_store::rag
