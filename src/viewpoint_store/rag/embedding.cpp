/*
 * Turns texts into vectors for the search index, with an ONNX model where one can run and by
 * hashing otherwise. A batch enters through embed(), which answers what it can from a cache keyed
 * by text digest and hands the rest to embed_uncached(); that runs the model in chunks and brings
 * each row to the index width. A failed run switches the session to hashing for good through
 * runs_failed. One lock serialises model work and another guards the cache, which is left unlocked
 * while the model runs. The free functions at the end share one lazily created session.
 */
#include "viewpoint_store/rag/embedding.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <cmath>
#include <mutex>

#include "platform/ort_runtime.hpp"
#include "viewpoint_store/rag/asset_paths.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/parallel.hpp"

namespace vessa::viewpoint_store::rag {
namespace ort = platform::ort;

namespace {
// Decides what run_chunk feeds the model: Feature gets one float tensor of computed features,
// Token gets int64 ids and mask, plus type ids if the model has a third input.
enum class ModelKind { Feature, Token, Unsupported };

// Only the leading inputs are examined. An int64 model with a single input is Unsupported, because
// the token path feeds at least ids and a mask.
ModelKind classify(const std::vector<ort::IoInfo>& inputs) {
  if (inputs.empty() || inputs[0].type.kind != ort::ValueKind::Tensor) return ModelKind::Unsupported;
  if (inputs[0].type.element == ort::ElementType::Float32) return ModelKind::Feature;
  if (inputs[0].type.element == ort::ElementType::Int64 && inputs.size() >= 2 &&
      inputs[1].type.is_tensor_of(ort::ElementType::Int64))
    return ModelKind::Token;
  return ModelKind::Unsupported;
}

// Shared by embedder() and embed_with_model(), so that the tag announced and the decision to run
// agree. A null asset or too long a sequence is refused first; after that either the one named
// model type or a non-empty vocab is enough.
bool token_asset_usable(const OrtTokenizerAsset* asset) {
  if (!asset || tokenizer_sequence_length(*asset) > kMaxTokenSequenceLength) return false;
  return (asset->model_type && *asset->model_type == "token-mean-pool-v1") || !asset->vocab.empty();
}

std::vector<float> unit(std::vector<float> v) {
  scale_to_unit_length(v);
  return v;
}

// One unit vector per output row; token outputs are mean-pooled over the positions the mask keeps.
core::Result<std::vector<std::vector<float>>> collect_output_vectors(const ort::Value& output,
                                                                     const std::vector<std::int64_t>* mask,
                                                                     std::size_t mask_width) {
  auto tensor = output.float_tensor();
  if (!tensor) return core::fail(tensor.error());
  const auto& shape = tensor->shape;
  const auto& data = tensor->data;
  std::size_t expected = 1;
  // The row pointers below are computed from the shape alone, so it has to agree with the data
  // first: {2, 3, 4} must come with 24 values.
  for (auto d : shape) expected *= d < 0 ? 0 : static_cast<std::size_t>(d);
  if (shape.empty() || shape.size() > 3) return core::fail("unsupported ORT output rank");
  if (expected != data.size()) return core::fail("ORT output shape does not match its data");
  std::vector<std::vector<float>> out;
  if (shape.size() == 3) {
    // run_chunk passes a mask for Token models only, so a rank 3 output from a Feature model ends
    // here.
    if (!mask) return core::fail("attention mask is required for token output pooling");
    const auto n = static_cast<std::size_t>(shape[0]), t = static_cast<std::size_t>(shape[1]),
               h = static_cast<std::size_t>(shape[2]);
    // A width of 0 gives no mask rows instead of a division by zero, and every position then
    // counts as masked out.
    const std::size_t mask_rows = mask_width ? mask->size() / mask_width : 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> sum(h, 0.0f);
      std::size_t count = 0;
      for (std::size_t j = 0; j < t; ++j) {
        // Positions the mask does not cover count as masked out.
        if (i >= mask_rows || j >= mask_width || (*mask)[i * mask_width + j] <= 0) continue;
        // The data is flat in row-major order: with t = 4 and h = 3, text 1 at position 2 starts
        // at (1 * 4 + 2) * 3 = 18.
        const float* row = data.data() + (i * t + j) * h;
        for (std::size_t k = 0; k < h; ++k) sum[k] += row[k];
        ++count;
      }
      // Divides by the positions kept, not by t, so padding does not shrink the mean. With none
      // kept the sum stays at zeros.
      if (count > 0)
        for (float& v : sum) v /= static_cast<float>(count);
      out.push_back(unit(std::move(sum)));
    }
  } else if (shape.size() == 2) {
    // Rank 2 is taken as already pooled, one row per text, and the mask is not consulted.
    const auto n = static_cast<std::size_t>(shape[0]), d = static_cast<std::size_t>(shape[1]);
    for (std::size_t i = 0; i < n; ++i) out.push_back(unit(std::vector<float>(data.begin() + i * d, data.begin() + (i + 1) * d)));
  } else {
    // Rank 1 is a single row, so it can only answer a chunk of one text; for a larger chunk the
    // row count check in embed_with_model rejects it.
    out.push_back(unit(data));
  }
  return out;
}
}  // namespace

struct EmbeddingCache;

// After create() exactly one of failure and session is set. Methods test failure before they
// dereference session.
struct EmbeddingSession::Impl {
  // Made and destroyed where EmbeddingCache is complete (below), as its unique_ptr needs.
  Impl();
  ~Impl();
  // Written by create() alone, before the session is shared, and therefore read without the lock.
  std::optional<std::string> failure;
  std::unique_ptr<EmbeddingCache> cache;
  std::optional<ort::Session> session;
  std::string model_path;
  // Borrowed, not owned: it must outlive the session. It may be null, which rules out Token
  // models.
  const OrtTokenizerAsset* asset = nullptr;
  std::mutex lock;  // serialises all model work of this session
  // Set once a model run has failed: from then on this session embeds by hashing and says so. A
  // model whose runs fail would otherwise tag the index "hashing" while the readiness check expects
  // the model, and every query would rebuild the index (wiping text extracted from workspace files).
  std::atomic<bool> runs_failed{false};

  // Embeds texts [begin, end) in one model run. The caller holds the lock, has ruled out
  // Unsupported, and for Token has checked the asset, which is dereferenced here without a test.
  core::Result<std::vector<std::vector<float>>> run_chunk(ModelKind kind, const std::vector<std::string>& texts,
                                                          std::size_t begin, std::size_t end) {
    const auto& env = session->environment();
    const auto n = static_cast<std::int64_t>(end - begin);
    // Keeps the tensors alive until the run is over, since the list handed to run() holds only
    // pointers to them.
    std::vector<ort::Value> owned;
    std::vector<std::int64_t> mask;
    std::size_t width = 0;
    if (kind == ModelKind::Feature) {
      std::vector<float> rows;
      rows.reserve((end - begin) * kFeatureDim);
      for (std::size_t i = begin; i < end; ++i) {
        auto f = build_ort_feature_vector(texts[i], asset);
        rows.insert(rows.end(), f.begin(), f.end());
      }
      const std::int64_t shape[] = {n, static_cast<std::int64_t>(kFeatureDim)};
      auto tensor = ort::make_float_tensor(env, rows, shape);
      if (!tensor) return core::fail(tensor.error());
      owned.push_back(std::move(*tensor));
    } else {
      std::vector<std::int64_t> ids;
      for (std::size_t i = begin; i < end; ++i) {
        auto row = tokenize_text_with_asset(texts[i], *asset);
        // The tensor is declared as n by width, so this relies on every later row having the
        // length of the first.
        if (i == begin) width = row.size();
        ids.insert(ids.end(), row.begin(), row.end());
      }
      const std::int64_t pad = tokenizer_pad_id(*asset);
      mask.reserve(ids.size());
      // The mask comes from comparing ids, not from the text length: with pad id 0, ids 5 9 0 0
      // give 1 1 0 0. The same mask goes to the model and to the pooling afterwards.
      for (auto id : ids) mask.push_back(id != pad ? 1 : 0);
      std::vector<std::int64_t> types(ids.size(), 0);
      const std::int64_t shape[] = {n, static_cast<std::int64_t>(width)};
      // The order ids, mask, types is the order in which the model receives them, as no names are
      // passed. Types are all zero and are left out for a model with two inputs.
      for (const auto* data : {&ids, &mask, &types}) {
        if (data == &types && session->inputs().size() <= 2) break;
        auto tensor = ort::make_int64_tensor(env, *data, shape);
        if (!tensor) return core::fail(tensor.error());
        owned.push_back(std::move(*tensor));
      }
    }
    // Pointers are taken only once owned is complete, because a later push_back could move its
    // elements.
    std::vector<const ort::Value*> inputs;
    for (const auto& v : owned) inputs.push_back(&v);
    auto outputs = session->run(std::span<const ort::Value* const>(inputs.data(), inputs.size()));
    if (!outputs) return core::fail(outputs.error());
    if (outputs->empty()) return core::fail("ORT session returned no outputs");
    // Only the model's first output is used; others are ignored.
    return collect_output_vectors(outputs->front(), kind == ModelKind::Token ? &mask : nullptr, width);
  }
};


// Always returns a session, even when loading fails: the first step that goes wrong leaves its
// text in failure, and the session then embeds by hashing.
std::shared_ptr<EmbeddingSession> EmbeddingSession::create(const std::optional<std::string>& runtime_library,
                                                           const std::optional<std::string>& model_file,
                                                           const OrtTokenizerAsset* asset) {
  auto impl = std::make_unique<Impl>();
  impl->asset = asset;
  if (!runtime_library) {
    impl->failure = "ORT runtime dylib is unavailable";
  } else if (!model_file) {
    impl->failure = "ORT embedding model is unavailable";
  } else if (auto env = ort::ort_environment(*runtime_library); !env) {
    impl->failure = env.error();
  } else if (auto builder = ort::SessionBuilder::create(*env); !builder) {
    impl->failure = builder.error();
  } else if (auto session = builder->load(*model_file); !session) {
    impl->failure = session.error();
  } else {
    impl->session.emplace(std::move(*session));
    impl->model_path = *model_file;
  }
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<EmbeddingSession>(new EmbeddingSession(std::move(impl)));
}

const std::optional<std::string>& EmbeddingSession::failure() const { return impl_->failure; }

std::string EmbeddingSession::embedder() const {
  // This test must come first, as session is empty when failure is set.
  if (impl_->failure || impl_->runs_failed) return std::string(kHashEmbedder);
  ModelKind kind = classify(impl_->session->inputs());
  if (kind == ModelKind::Unsupported || (kind == ModelKind::Token && !token_asset_usable(impl_->asset)))
    return std::string(kHashEmbedder);
  return "onnx:" + impl_->model_path;
}

// All or nothing: an error in a later chunk discards the rows of earlier ones. It neither sets
// runs_failed nor touches the cache; embed_uncached() and embed() do that.
core::Result<std::vector<std::vector<float>>> EmbeddingSession::embed_with_model(const std::vector<std::string>& texts) {
  if (impl_->failure) return core::fail(*impl_->failure);
  // Held over all chunks, so a second caller waits for the whole list and not just for one run.
  std::lock_guard guard(impl_->lock);
  ModelKind kind = classify(impl_->session->inputs());
  if (kind == ModelKind::Unsupported) return core::fail("unsupported ORT input signature");
  // token_asset_usable() would refuse this too, but asking here first gives an error that names
  // both lengths.
  if (kind == ModelKind::Token && impl_->asset && tokenizer_sequence_length(*impl_->asset) > kMaxTokenSequenceLength)
    return core::fail("ORT tokenizer asset asks for " + std::to_string(tokenizer_sequence_length(*impl_->asset)) +
                      " tokens per text; at most " + std::to_string(kMaxTokenSequenceLength) + " are supported");
  if (kind == ModelKind::Token && !token_asset_usable(impl_->asset))
    return core::fail("ORT tokenizer asset with vocab is unavailable");
  // Bounded runs keep a large library from building one huge tensor; rows do not depend on the
  // chunking, and a chunk whose row count is off fails the whole call as one big run would.
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  // With chunks of 64, 150 texts run as [0, 64), [64, 128) and [128, 150).
  for (std::size_t begin = 0; begin < texts.size(); begin += kModelChunkSize) {
    const std::size_t end = std::min(texts.size(), begin + kModelChunkSize);
    // Only a starting value so that rows can be declared outside the try; run_chunk's result
    // replaces it or the catch returns.
    core::Result<std::vector<std::vector<float>>> rows = core::fail("ORT run failed");
    try {
      rows = impl_->run_chunk(kind, texts, begin, end);
    } catch (const std::exception& error) {
      // Whatever a run throws (memory for a large chunk, say) must not take the caller down; the
      // texts are then embedded by hashing like any other failed run.
      return core::fail(std::string("ORT run failed: ") + error.what());
    }
    if (!rows) return rows;
    if (rows->size() != end - begin) return core::fail("ORT output rows do not match the texts");
    for (auto& row : *rows) vectors.push_back(std::move(row));
  }
  return vectors;
}

namespace {
// Identity of a text in the cache: a 128-bit BLAKE2b digest, so two texts never share a vector.
using TextKey = std::array<unsigned char, 16>;
TextKey text_key(const std::string& text) {
  TextKey key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  return key;
}
// A digest's bits are already evenly spread, so its leading bytes serve as the hash. Equality
// still compares all 16 bytes. The copy avoids reading a byte array through a misaligned pointer.
struct TextKeyHash {
  std::size_t operator()(const TextKey& key) const {
    std::size_t out = 0;
    std::memcpy(&out, key.data(), sizeof(out));
    return out;
  }
};
}  // namespace

// Vectors of one embedder by text, oldest dropped first once full; emptied when the embedder changes,
// since vectors of two embedders are never mixed.
struct EmbeddingCache {
  // Guards all fields below. use_embedder() and put() do not take it themselves, so callers must
  // hold it.
  std::mutex lock;
  std::string embedder;
  std::unordered_map<TextKey, std::vector<float>, TextKeyHash> vectors;
  // Holds each key of vectors exactly once, in order of insertion; the two must be changed
  // together or eviction would drop the wrong entries.
  std::deque<TextKey> order;
  std::size_t capacity = kEmbeddingCacheCapacity;

  void use_embedder(const std::string& id) {
    if (id == embedder) return;
    vectors.clear();
    order.clear();
    embedder = id;
  }
  // A key already present keeps its vector and its age, which keeps order free of duplicates.
  // Lookups do not renew an entry: with capacity 2, storing A, B, C drops A even if A was just
  // read.
  void put(const TextKey& key, const std::vector<float>& vector) {
    if (capacity == 0) return;
    auto [it, inserted] = vectors.try_emplace(key, vector);
    if (!inserted) return;
    order.push_back(key);
    while (vectors.size() > capacity) {
      vectors.erase(order.front());
      order.pop_front();
    }
  }
};

EmbeddingSession::Impl::Impl() = default;
EmbeddingSession::Impl::~Impl() = default;

EmbeddingSession::EmbeddingSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->cache = std::make_unique<EmbeddingCache>();
}
EmbeddingSession::~EmbeddingSession() = default;

EmbeddingBatch EmbeddingSession::embed(const std::vector<std::string>& texts) {
  EmbeddingBatch batch;
  if (texts.empty()) return batch;
  // Taken once for the whole call; the result of the model run is compared with it below, in case
  // the session switches to hashing meanwhile.
  const std::string tag = embedder();
  // Hashing costs no more than the cache's own key; only model vectors are kept.
  if (tag == kHashEmbedder) return embed_uncached(texts);
  EmbeddingCache& cache = *impl_->cache;
  std::vector<TextKey> keys(texts.size());
  // Each index writes only its own element, so the parallel work needs no lock.
  parallel_for(texts.size(), [&](std::size_t i) { keys[i] = text_key(texts[i]); });
  batch.vectors.resize(texts.size());
  std::vector<std::size_t> missing;
  {
    // Released before the model runs, so cached texts stay available to other threads. Two callers
    // may then embed the same text at once, and the second put() is ignored.
    std::lock_guard guard(cache.lock);
    cache.use_embedder(tag);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto found = cache.vectors.find(keys[i]);
      // Copied, because another call may evict the entry as soon as the lock is gone.
      if (found != cache.vectors.end()) batch.vectors[i] = found->second;
      else missing.push_back(i);
    }
  }
  batch.embedder = tag;
  if (missing.empty()) return batch;
  // A text repeated in the batch is embedded once.
  std::unordered_map<TextKey, std::size_t, TextKeyHash> slot_of;
  std::vector<std::string> fresh_texts;
  std::vector<TextKey> fresh_keys;
  std::vector<std::size_t> slots(missing.size());
  for (std::size_t k = 0; k < missing.size(); ++k) {
    // If A, B, A are all missing, fresh_texts becomes A, B and slots becomes 0, 1, 0, so both
    // places of A read the same fresh vector.
    auto [it, inserted] = slot_of.try_emplace(keys[missing[k]], fresh_texts.size());
    if (inserted) {
      fresh_texts.push_back(texts[missing[k]]);
      fresh_keys.push_back(keys[missing[k]]);
    }
    slots[k] = it->second;
  }
  EmbeddingBatch fresh = embed_uncached(fresh_texts);
  // A model run failed just now: every vector of the batch must come from the same embedder.
  if (fresh.embedder != tag) return embed_uncached(texts);
  // slots maps each missing place to its fresh vector, which is copied because several places and
  // the cache may need it.
  for (std::size_t k = 0; k < missing.size(); ++k) batch.vectors[missing[k]] = fresh.vectors[slots[k]];
  std::lock_guard guard(cache.lock);
  // The lock was released during the run, so the tag is established again before anything is
  // stored.
  cache.use_embedder(tag);
  for (std::size_t k = 0; k < fresh_texts.size(); ++k) cache.put(fresh_keys[k], fresh.vectors[k]);
  return batch;
}

// May be called while an embed() is between its lookup and its store; that call then stores under
// the new bound.
void EmbeddingSession::set_cache_capacity(std::size_t entries) {
  std::lock_guard guard(impl_->cache->lock);
  impl_->cache->capacity = entries;
  impl_->cache->vectors.clear();
  impl_->cache->order.clear();
}

std::size_t EmbeddingSession::cached_vectors() const {
  std::lock_guard guard(impl_->cache->lock);
  return impl_->cache->vectors.size();
}

// Tries the model unless a run has failed before, and otherwise hashes the whole list, so one
// batch carries one tag.
EmbeddingBatch EmbeddingSession::embed_uncached(const std::vector<std::string>& texts) {
  EmbeddingBatch batch;
  if (texts.empty()) return batch;
  core::Result<std::vector<std::vector<float>>> rows = core::fail("model runs failed before");
  if (!impl_->runs_failed) rows = embed_with_model(texts);
  // Any error counts as a failed run here, an unsupported input signature included. A session that
  // never loaded is not flagged, since failure already keeps it on hashing.
  if (!impl_->failure && (!rows || rows->size() != texts.size())) impl_->runs_failed = true;
  if (rows && rows->size() == texts.size()) {
    // Must be spelled exactly as in embedder(): embed() compares the two and would otherwise
    // discard each model result.
    batch.embedder = "onnx:" + impl_->model_path;
    batch.vectors.resize(texts.size());
    const OrtTokenizerAsset* asset = impl_->asset;
    parallel_for(texts.size(), [&](std::size_t i) {
      batch.vectors[i] = resolve_embedding_vector_for_index(texts[i], (*rows)[i], asset);
    });
    return batch;
  }
  batch.embedder = std::string(kHashEmbedder);
  batch.vectors.resize(texts.size());
  const OrtTokenizerAsset* asset = impl_->asset;
  parallel_for(texts.size(), [&](std::size_t i) { batch.vectors[i] = build_embedding_vector(texts[i], asset); });
  return batch;
}

std::vector<float> resolve_embedding_vector_for_index(const std::string& text, const std::vector<float>& row,
                                                      const OrtTokenizerAsset* asset) {
  // An empty or zero row has no direction to compare, so the text is hashed instead, even within a
  // batch tagged with the model.
  if (row.empty() || is_zero_vector(row)) return build_embedding_vector(text, asset);
  if (row.size() == kEmbeddingDim) return unit(row);
  std::vector<float> out(kEmbeddingDim, 0.0f);
  // Width and position form the hash key, without the text or the value, so a given position goes
  // to the same buckets for every text and rows stay comparable. Position 7 of 768 uses the suffix
  // ":768:7".
  const std::string width = std::to_string(row.size());
  for (std::size_t p = 0; p < row.size(); ++p) {
    const float a = row[p];
    if (std::fabs(a) <= kZeroThreshold) continue;
    const std::string suffix = ":" + width + ":" + std::to_string(p);
    const std::uint64_t primary = rag_key_hash("model-output:primary" + suffix);
    const std::uint64_t secondary = rag_key_hash("model-output:secondary" + suffix);
    const std::uint64_t tertiary = rag_key_hash("model-output:tertiary" + suffix);
    // Each value goes to three buckets with falling weight, and a bit of the hash picks the sign
    // of the smaller two: 0.5 adds 0.5, then plus or minus 0.175, then plus or minus 0.09.
    out[primary % kEmbeddingDim] += a;
    out[secondary % kEmbeddingDim] += (secondary & 128) ? -(a * 0.35f) : a * 0.35f;
    out[tertiary % kEmbeddingDim] += (tertiary & 128) ? -(a * 0.18f) : a * 0.18f;
  }
  scale_to_unit_length(out);
  // Values sharing a bucket can cancel out, and all of them may have been skipped as near zero, so
  // the result is tested again.
  if (is_zero_vector(out)) return build_embedding_vector(text, asset);
  return out;
}

namespace {
// The process-wide session: created by the first embedding call, kept for the life of the process.
EmbeddingSession& process_session() {
  // call_once lets concurrent first callers share one session; the others wait until it is loaded.
  static std::once_flag once;
  static std::shared_ptr<EmbeddingSession> session;
  std::call_once(once, [] {
    session = EmbeddingSession::create(runtime_library_path(), embedding_model_path(), ort_tokenizer_asset());
  });
  return *session;
}
}  // namespace

EmbeddingBatch embed_texts_tagged(const std::vector<std::string>& texts) {
  // Returns before touching the session, so an empty list does not load the model.
  if (texts.empty()) return {};
  return process_session().embed(texts);
}

std::vector<std::vector<float>> embed_texts_for_local_rag(const std::vector<std::string>& texts) {
  return embed_texts_tagged(texts).vectors;
}

// Creates the session if there is none yet, so merely asking for the id can load the model on the
// calling thread.
std::string current_embedder_id() { return process_session().embedder(); }

EmbeddingSession& process_embedding_session() { return process_session(); }

}  // namespace vessa::viewpoint_store::rag
