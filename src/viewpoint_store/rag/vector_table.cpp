#include "viewpoint_store/rag/vector_table.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "desktop_shell/base/model_assets.hpp"
#include "desktop_shell/base/settings.hpp"
#include "viewpoint_store/rag/asset_paths.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
namespace fs = std::filesystem;
using core::sqlite::Connection;

const std::string kTableType = "float[" + std::to_string(kEmbeddingDim) + "]";

// A variable's value by the finders' rule (trimmed, valid UTF-8, not blank); each of the two
// variables is a candidate of its own here.
std::optional<std::string> env_value(const char* name) { return desktop_shell::first_non_empty_env_path(name, name); }

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}


// The extension's own nearest-neighbour search compares the query with every stored vector one
// float at a time; read from its chunks directly, eight vectors are compared side by side, each
// still summed in the extension's order, so every distance comes out bit for bit as its own.
// Only for the extension version whose storage and arithmetic this copies, and only where the
// compiler cannot fuse the multiply and add into one rounding.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(__FMA__) && !defined(__FAST_MATH__)
constexpr bool kScanMatchesExtension = true;
#else
constexpr bool kScanMatchesExtension = false;
#endif
constexpr std::string_view kScannedVersion = "v0.1.9";
const std::string kTableSql = "CREATE VIRTUAL TABLE rag_embeddings_vec USING vec0(embedding " + kTableType + ")";

// True when the table is the one this module creates, written and read by the extension version
// the scan copies.
bool scan_applies(const Connection& connection) {
  if (!kScanMatchesExtension) return false;
  // One statement; it does not prepare without the extension or its info table.
  auto statement = connection.prepare(
      "SELECT vec_version(), (SELECT value FROM rag_embeddings_vec_info WHERE key = 'CREATE_VERSION'), "
      "(SELECT sql FROM sqlite_master WHERE name = 'rag_embeddings_vec')");
  if (!statement) return false;
  auto more = statement->step();
  if (!more || !*more) return false;
  auto loaded = statement->get_opt_text(0);
  auto created = statement->get_opt_text(1);
  auto definition = statement->get_opt_text(2);
  return loaded && *loaded && **loaded == kScannedVersion && created && *created && **created == kScannedVersion &&
         definition && *definition && **definition == kTableSql;
}

// Squared distances of `n` stored vectors (laid out one after another) to the query, each summed
// in index order in single precision as the extension sums them. Four vectors share one register,
// one lane each, so no lane's order of additions changes.
void squared_distances(const float* query, const float* vectors, std::size_t n, std::size_t dim, float* out) {
  std::size_t j = 0;
#if defined(__SSE2__)
  if (dim % 4 == 0) {
    for (; j + 8 <= n; j += 8) {
      __m128 acc_a = _mm_setzero_ps(), acc_b = _mm_setzero_ps();
      const float* a = vectors + j * dim;
      const float* b = a + 4 * dim;
      for (std::size_t i = 0; i < dim; i += 4) {
        // Rows: four dimensions of one vector; after the transpose, one dimension of four vectors.
        __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + dim + i), a2 = _mm_loadu_ps(a + 2 * dim + i),
               a3 = _mm_loadu_ps(a + 3 * dim + i);
        __m128 b0 = _mm_loadu_ps(b + i), b1 = _mm_loadu_ps(b + dim + i), b2 = _mm_loadu_ps(b + 2 * dim + i),
               b3 = _mm_loadu_ps(b + 3 * dim + i);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        const __m128 q0 = _mm_set1_ps(query[i]), q1 = _mm_set1_ps(query[i + 1]), q2 = _mm_set1_ps(query[i + 2]),
                     q3 = _mm_set1_ps(query[i + 3]);
        __m128 d;
        d = _mm_sub_ps(q0, a0); acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q0, b0); acc_b = _mm_add_ps(acc_b, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q1, a1); acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q1, b1); acc_b = _mm_add_ps(acc_b, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q2, a2); acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q2, b2); acc_b = _mm_add_ps(acc_b, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q3, a3); acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d, d));
        d = _mm_sub_ps(q3, b3); acc_b = _mm_add_ps(acc_b, _mm_mul_ps(d, d));
      }
      _mm_storeu_ps(out + j, acc_a);
      _mm_storeu_ps(out + j + 4, acc_b);
    }
  }
#endif
  for (; j < n; ++j) {
    float acc = 0;
    const float* v = vectors + j * dim;
    for (std::size_t i = 0; i < dim; ++i) {
      const float d = query[i] - v[i];
      acc += d * d;
    }
    out[j] = acc;
  }
}

}  // namespace

std::optional<std::vector<SqliteVecNeighbour>> scan_sqlite_vec_nearest(const Connection& connection,
                                                                        const std::vector<float>& query,
                                                                        std::size_t k) {
  using Nearest = SqliteVecNeighbour;
  if (query.size() != kEmbeddingDim || !scan_applies(connection)) return std::nullopt;
  auto chunks = connection.prepare(
      "SELECT c.size, c.validity, c.rowids, v.vectors FROM rag_embeddings_vec_chunks AS c "
      "JOIN rag_embeddings_vec_vector_chunks00 AS v ON v.rowid = c.chunk_id");
  if (!chunks) return std::nullopt;
  const std::size_t dim = query.size();
  std::vector<Nearest> best;  // the k + 1 nearest so far, ascending
  best.reserve(k + 2);
  std::vector<float> squares;
  std::vector<float> aligned;
  while (true) {
    auto more = chunks->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    sqlite3_stmt* row = chunks->raw();
    const sqlite3_int64 size = sqlite3_column_int64(row, 0);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 1));
    const std::size_t validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
    const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 2));
    const std::size_t rowid_bytes = static_cast<std::size_t>(sqlite3_column_bytes(row, 2));
    const void* vectors = sqlite3_column_blob(row, 3);
    const std::size_t vector_bytes = static_cast<std::size_t>(sqlite3_column_bytes(row, 3));
    if (size <= 0) continue;
    const auto n = static_cast<std::size_t>(size);
    if (validity_bytes * 8 < n || rowid_bytes != n * 8 || vector_bytes != n * dim * 4 || !validity || !rowids ||
        !vectors)
      return std::nullopt;
    // SQLite promises no alignment for a blob; a copy only when the floats are not aligned.
    const float* floats = static_cast<const float*>(vectors);
    if (reinterpret_cast<std::uintptr_t>(vectors) % alignof(float) != 0) {
      aligned.resize(n * dim);
      std::memcpy(aligned.data(), vectors, vector_bytes);
      floats = aligned.data();
    }
    squares.resize(n);
    squared_distances(query.data(), floats, n, dim, squares.data());
    for (std::size_t slot = 0; slot < n; ++slot) {
      if (!((validity[slot >> 3] >> (slot & 7)) & 1)) continue;
      const float square = squares[slot];
      if (std::isnan(square)) return std::nullopt;
      const double distance = static_cast<double>(std::sqrt(square));
      // The k + 1 smallest values are the same whichever of equal ones is kept, so a tie among them
      // is still seen below.
      if (best.size() == k + 1 && !(distance < best.back().distance)) continue;
      std::uint64_t bits = 0;
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | rowids[slot * 8 + static_cast<std::size_t>(b)];
      const auto rowid = static_cast<std::int64_t>(bits);
      auto at = std::upper_bound(best.begin(), best.end(), distance,
                                 [](double d, const Nearest& n) { return d < n.distance; });
      best.insert(at, Nearest{distance, rowid});
      if (best.size() > k + 1) best.pop_back();
    }
  }
  for (std::size_t i = 1; i < best.size(); ++i)
    if (!(best[i - 1].distance < best[i].distance)) return std::nullopt;
  if (best.size() > k) best.resize(k);
  return best;
}


std::vector<std::string> sqlite_vec_candidates() {
  std::vector<fs::path> candidates;
  if (auto found = sqlite_vec_found_path()) candidates.emplace_back(*found);
  for (const char* name : {"VESSA_SQLITE_VEC_PATH", "SQLITE_VEC_PATH"})
    if (auto value = env_value(name)) candidates.emplace_back(*value);

  std::vector<fs::path> folders;
  if (auto root = app_data_dir()) {
    for (const char* sub : {"", "bin", "extensions", "sqlite", "resources"}) folders.push_back(*sub ? *root / sub : *root);
    folders.push_back(*root / "resources" / "sqlite-extensions");
  }
  if (auto cwd = current_dir()) folders.push_back(*cwd);
  if (auto exe = desktop_shell::executable_folder()) {
    folders.push_back(*exe);
    folders.push_back(*exe / "sqlite-extensions");
    folders.push_back(*exe / "resources");
    folders.push_back(*exe / "resources" / "sqlite-extensions");
    if (exe->has_relative_path()) {
      folders.push_back(exe->parent_path() / "Resources");
      folders.push_back(exe->parent_path() / "Resources" / "sqlite-extensions");
    }
  }
  for (const auto& folder : folders)
    for (const char* base : {"sqlite-vec", "sqlite_vec", "vec0"})
      for (const char* suffix : {"", ".dylib", ".so", ".dll", ".bundle"}) {
        fs::path candidate = folder / (std::string(base) + suffix);
        std::error_code ec;
        if (fs::exists(candidate, ec)) candidates.push_back(candidate);
      }

  // Equal component by component, as the finders compare paths; no normalising.
  std::vector<std::string> unique;
  std::vector<fs::path> seen;
  for (const auto& candidate : candidates) {
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    unique.push_back(candidate.string());
  }
  return unique;
}

namespace {
bool load_extension_from(sqlite3* db, const std::string& path) {
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) return false;
  char* error = nullptr;
  int rc = sqlite3_load_extension(db, path.c_str(), nullptr, &error);
  sqlite3_free(error);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return rc == SQLITE_OK;
}

// Everything the search for the extension depends on but the files it looks for: the variables,
// the folders searched and the settings file (by identity and change time, not read).
std::string extension_search_key() {
  std::string key;
  auto add = [&](std::string_view part) {
    key += part;
    key.push_back('\0');
  };
  for (const char* name : {"VESSA_SQLITE_VEC_PATH", "SQLITE_VEC_PATH"}) add(env_value(name).value_or(""));
  const auto data = app_data_dir();
  const auto cwd = current_dir();
  const auto exe = desktop_shell::executable_folder();
  add(data ? data->string() : "");
  add(cwd ? cwd->string() : "");
  add(exe ? exe->string() : "");
  if (auto state = desktop_shell::shell_state_path()) {
    add(state->string());
    struct stat info {};
    if (::stat(state->c_str(), &info) == 0)
      add(std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
          std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
  }
  return key;
}

// The search stats some hundred paths and reads the settings on every connection; the copy that
// loaded is tried first while nothing the search depends on has changed (a copy put in a place
// searched earlier is then seen once something else changes).
struct FoundExtension {
  std::string key;
  std::string path;
};
std::mutex found_extension_mutex;
std::optional<FoundExtension> found_extension;
}  // namespace

bool load_sqlite_vec_extension(const Connection& connection) {
  // Loaded once per connection: loading again would re-register its functions, which SQLite refuses
  // while a full-text write of the same transaction keeps statements open.
  if (connection.prepare("SELECT vec_version()")) return true;
  sqlite3* db = connection.raw();
  const std::string key = extension_search_key();
  std::optional<std::string> known;
  {
    std::lock_guard lock(found_extension_mutex);
    if (found_extension && found_extension->key == key) known = found_extension->path;
  }
  if (known && load_extension_from(db, *known)) return true;
  for (const auto& candidate : sqlite_vec_candidates()) {
    if (!load_extension_from(db, candidate)) continue;
    std::lock_guard lock(found_extension_mutex);
    found_extension = FoundExtension{key, candidate};
    return true;
  }
  return false;
}

namespace {
core::Result<std::optional<std::string>> vec_table_definition(const Connection& connection) {
  auto statement = connection.prepare("SELECT sql\nFROM sqlite_master\nWHERE name = 'rag_embeddings_vec'");
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return std::optional<std::string>{};
  auto sql = statement->get_opt_text(0);
  if (!sql) return core::fail(sql.error());
  return *sql;
}
}  // namespace

core::Result<std::optional<bool>> sqlite_vec_table_ready(const Connection& connection) {
  if (!load_sqlite_vec_extension(connection)) return std::optional<bool>{};
  auto definition = vec_table_definition(connection);
  if (!definition) return core::fail(definition.error());
  return std::optional<bool>{*definition && (*definition)->find(kTableType) != std::string::npos};
}

core::Result<bool> ensure_sqlite_vec_table(const Connection& connection) {
  if (!load_sqlite_vec_extension(connection)) return false;
  auto definition = vec_table_definition(connection);
  if (!definition) return core::fail(definition.error());
  if (*definition && (*definition)->find(kTableType) != std::string::npos) return true;
  if (*definition) {
    auto dropped = connection.execute("DROP TABLE IF EXISTS rag_embeddings_vec");
    if (!dropped) return core::fail(dropped.error());
  }
  auto created =
      connection.execute("CREATE VIRTUAL TABLE IF NOT EXISTS rag_embeddings_vec USING vec0(embedding " + kTableType + ")");
  return created.has_value();
}

core::Result<bool> sync_sqlite_vec_index(const Connection& connection) {
  auto ready = ensure_sqlite_vec_table(connection);
  if (!ready || !*ready) return ready;
  if (auto s = connection.execute("DELETE FROM rag_embeddings_vec"); !s) return core::fail(s.error());
  // One statement: the extension parses each stored JSON array itself.
  auto filled = connection.execute(
      "INSERT INTO rag_embeddings_vec (rowid, embedding) SELECT rowid, vector_json FROM rag_embeddings ORDER BY rowid");
  if (!filled) return core::fail(filled.error());
  return true;
}

core::Result<bool> sync_sqlite_vec_index(const Connection& connection,
                                         const std::vector<std::pair<std::int64_t, const std::vector<float>*>>& rows) {
  auto ready = ensure_sqlite_vec_table(connection);
  if (!ready || !*ready) return ready;
  if (auto s = connection.execute("DELETE FROM rag_embeddings_vec"); !s) return core::fail(s.error());
  auto insert = connection.prepare("INSERT INTO rag_embeddings_vec (rowid, embedding) VALUES (?1, ?2)");
  if (!insert) return core::fail(insert.error());
  for (const auto& [rowid, vector] : rows) {
    if (auto s = insert->bind_all({rowid, float32_blob(*vector)}); !s) return core::fail(s.error());
    auto stepped = insert->step();
    if (!stepped) return core::fail(stepped.error());
    if (auto s = insert->reset(); !s) return core::fail(s.error());
  }
  return true;
}

core::Result<std::optional<std::uint64_t>> count_sqlite_vec_embeddings(const Connection& connection) {
  auto ready = ensure_sqlite_vec_table(connection);
  if (!ready) return core::fail(ready.error());
  if (!*ready) return std::optional<std::uint64_t>{};
  // The extension's own row map answers without reading the vectors; the table itself otherwise.
  auto statement = connection.table_exists("rag_embeddings_vec_rowids")
                       ? connection.prepare("SELECT COUNT(*) FROM rag_embeddings_vec_rowids")
                       : connection.prepare("SELECT COUNT(*) FROM rag_embeddings_vec");
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return std::optional<std::uint64_t>{0};
  auto n = statement->get_i64(0);
  if (!n) return core::fail(n.error());
  return std::optional<std::uint64_t>{*n < 0 ? 0 : static_cast<std::uint64_t>(*n)};
}

core::Result<DesktopLocalRagHitRecord> embedding_row_to_hit(const core::sqlite::Statement& row) {
  DesktopLocalRagHitRecord hit;
  std::string error;
  auto text = [&](int i) {
    auto v = row.get_text(i);
    if (!v && error.empty()) error = v.error();
    return v ? *v : std::string();
  };
  auto opt = [&](int i) {
    auto v = row.get_opt_text(i);
    if (!v && error.empty()) error = v.error();
    return v ? *v : std::optional<std::string>{};
  };
  hit.kind = text(0);
  hit.id = text(1);
  hit.title = text(2);
  hit.citation = text(3);
  hit.source_type = opt(4);
  hit.source_id = opt(5);
  hit.target_id = opt(6);
  hit.block_id = opt(7);
  hit.snippet = text(8);
  hit.updated_at = text(9);
  if (!error.empty()) return core::fail(error);
  return hit;
}

core::Result<std::optional<std::vector<DesktopLocalRagHitRecord>>> collect_sqlite_vec_hits(
    const Connection& connection, std::string_view query, std::size_t limit) {
  auto vectors = embed_texts_for_local_rag({std::string(query)});
  std::vector<float> vector = vectors.empty() ? std::vector<float>(kEmbeddingDim, 0.0f) : vectors.front();
  return collect_sqlite_vec_hits_for_vector(connection, vector, limit);
}

core::Result<std::optional<std::vector<DesktopLocalRagHitRecord>>> collect_sqlite_vec_hits_for_vector(
    const Connection& connection, const std::vector<float>& vector, std::size_t limit) {
  using Hits = std::vector<DesktopLocalRagHitRecord>;
  auto ready = ensure_sqlite_vec_table(connection);
  if (!ready) return core::fail(ready.error());
  if (!*ready) return std::optional<Hits>{};
  if (is_zero_vector(vector)) return std::optional<Hits>{Hits{}};
  const auto k = static_cast<std::int64_t>(std::max<std::size_t>(limit, 4));
  std::vector<SqliteVecNeighbour> nearest;
  if (auto scanned = scan_sqlite_vec_nearest(connection, vector, static_cast<std::size_t>(k))) {
    nearest = std::move(*scanned);
  } else {
    auto knn = connection.prepare("SELECT rowid, distance\nFROM rag_embeddings_vec\nWHERE embedding MATCH ?1 AND k = ?2");
    if (!knn) return core::fail(knn.error());
    if (auto s = knn->bind_all({float32_blob(vector), k}); !s) return core::fail(s.error());
    while (true) {
      auto more = knn->step();
      if (!more) return core::fail(more.error());
      if (!*more) break;
      auto rowid = knn->get_i64(0);
      if (!rowid) return core::fail(rowid.error());
      auto distance = knn->get_f64(1);
      if (!distance) return core::fail(distance.error());
      nearest.push_back({*distance, *rowid});
    }
  }
  auto lookup = connection.prepare(
      "SELECT kind, entity_id, title, citation, source_type, source_id, target_id, block_id, snippet, updated_at\n"
      "FROM rag_embeddings\nWHERE rowid = ?1");
  if (!lookup) return core::fail(lookup.error());
  Hits hits;
  for (const auto& [distance, rowid] : nearest) {
    if (auto s = lookup->reset(); !s) return core::fail(s.error());
    if (auto s = lookup->bind(1, rowid); !s) return core::fail(s.error());
    auto found = lookup->step();
    if (!found) return core::fail(found.error());
    if (!*found) continue;  // the vector table is older than the embeddings
    auto read = embedding_row_to_hit(*lookup);
    if (!read) return core::fail(read.error());
    DesktopLocalRagHitRecord hit = std::move(*read);
    const double d = distance;
    hit.score = std::isnan(d) ? 800.0 : 800.0 + 400.0 * std::max(0.0, 1.0 - d);
    hits.push_back(std::move(hit));
  }
  return std::optional<Hits>{std::move(hits)};
}

core::sqlite::Blob float32_blob(const std::vector<float>& vector) {
  core::sqlite::Blob blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

std::string vector_json(const std::vector<float>& vector) {
  std::string out;
  out.reserve(vector.size() * 12 + 2);
  out.push_back('[');
  char buffer[32];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i) out.push_back(',');
    float v = vector[i];
    if (!std::isfinite(v)) v = 0.0f;  // JSON has no NaN or infinity; vectors are unit length
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
  }
  out.push_back(']');
  return out;
}

}  // namespace vessa::viewpoint_store::rag
