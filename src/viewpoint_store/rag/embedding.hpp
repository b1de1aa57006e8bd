#pragma once
// Text embedding for the search index: the local ONNX model through one process-wide session, with
// the hash embedding as the fallback. Never fails.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"

namespace vessa::viewpoint_store::rag {

// Names the embedder behind a set of vectors, so vectors of different embedders are never compared.
inline constexpr std::string_view kHashEmbedder = "hashing";

struct EmbeddingBatch {
  std::vector<std::vector<float>> vectors;
  std::string embedder;  // kHashEmbedder, or "onnx:" and the model file
};

// One model session. The process-wide one is created lazily by the first embedding call; tests may
// build their own from explicit files.
class EmbeddingSession {
 public:
  static std::shared_ptr<EmbeddingSession> create(const std::optional<std::string>& runtime_library,
                                                  const std::optional<std::string>& model_file,
                                                  const OrtTokenizerAsset* asset);
  ~EmbeddingSession();
  // The failure of the session's creation, when it failed.
  const std::optional<std::string>& failure() const;
  // What vectors of this session are tagged with: the model when it can run, "hashing" when it cannot
  // or once one of its runs has failed.
  std::string embedder() const;
  // The model's vectors (its own width, unit length), one per output row, or the failure text.
  core::Result<std::vector<std::vector<float>>> embed_with_model(const std::vector<std::string>& texts);
  // The full rule: model vectors brought to 384 values, hash embeddings when the model fails (and,
  // after a failed run, for the rest of the session).
  // Texts embedded before by the same embedder come from the session's cache.
  EmbeddingBatch embed(const std::vector<std::string>& texts);
  // Sets the cache's bound in vectors (0 turns it off) and empties it.
  void set_cache_capacity(std::size_t entries);
  std::size_t cached_vectors() const;

  struct Impl;

 private:
  explicit EmbeddingSession(std::unique_ptr<Impl> impl);
  EmbeddingBatch embed_uncached(const std::vector<std::string>& texts);
  std::unique_ptr<Impl> impl_;
};

// Vectors kept by a session's cache: about 50 MB at 384 values each.
inline constexpr std::size_t kEmbeddingCacheCapacity = 32768;

// Texts per model run; vectors do not depend on it.
inline constexpr std::size_t kModelChunkSize = 64;

EmbeddingBatch embed_texts_tagged(const std::vector<std::string>& texts);
std::vector<std::vector<float>> embed_texts_for_local_rag(const std::vector<std::string>& texts);
// The process-wide session behind embed_texts_tagged.
EmbeddingSession& process_embedding_session();
// The embedder that the next call would use when the model runs.
std::string current_embedder_id();

// A model row brought to the index's 384 values (hash embedding of the text when unusable).
std::vector<float> resolve_embedding_vector_for_index(const std::string& text, const std::vector<float>& row,
                                                      const OrtTokenizerAsset* asset);

}  // namespace vessa::viewpoint_store::rag
