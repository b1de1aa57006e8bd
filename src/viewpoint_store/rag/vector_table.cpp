#include "viewpoint_store/rag/vector_table.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "desktop_shell/model_assets.hpp"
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

}  // namespace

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

bool load_sqlite_vec_extension(const Connection& connection) {
  // Loaded once per connection: loading again would re-register its functions, which SQLite refuses
  // while a full-text write of the same transaction keeps statements open.
  if (connection.prepare("SELECT vec_version()")) return true;
  sqlite3* db = connection.raw();
  for (const auto& candidate : sqlite_vec_candidates()) {
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) return false;
    char* error = nullptr;
    int rc = sqlite3_load_extension(db, candidate.c_str(), nullptr, &error);
    sqlite3_free(error);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc == SQLITE_OK) return true;
  }
  return false;
}

core::Result<bool> ensure_sqlite_vec_table(const Connection& connection) {
  if (!load_sqlite_vec_extension(connection)) return false;
  auto statement = connection.prepare("SELECT sql\nFROM sqlite_master\nWHERE name = 'rag_embeddings_vec'");
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  std::optional<std::string> definition;
  if (*more) {
    auto sql = statement->get_opt_text(0);
    if (!sql) return core::fail(sql.error());
    definition = *sql;
  }
  statement = core::sqlite::Statement();
  if (definition && definition->find(kTableType) == std::string::npos) {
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
  auto knn = connection.prepare("SELECT rowid, distance\nFROM rag_embeddings_vec\nWHERE embedding MATCH ?1 AND k = ?2");
  if (!knn) return core::fail(knn.error());
  if (auto s = knn->bind_all({float32_blob(vector), k}); !s) return core::fail(s.error());
  auto lookup = connection.prepare(
      "SELECT kind, entity_id, title, citation, source_type, source_id, target_id, block_id, snippet, updated_at\n"
      "FROM rag_embeddings\nWHERE rowid = ?1");
  if (!lookup) return core::fail(lookup.error());
  Hits hits;
  while (true) {
    auto more = knn->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    auto rowid = knn->get_i64(0);
    if (!rowid) return core::fail(rowid.error());
    auto distance = knn->get_f64(1);
    if (!distance) return core::fail(distance.error());
    if (auto s = lookup->reset(); !s) return core::fail(s.error());
    if (auto s = lookup->bind(1, *rowid); !s) return core::fail(s.error());
    auto found = lookup->step();
    if (!found) return core::fail(found.error());
    if (!*found) continue;  // the vector table is older than the embeddings
    auto read = embedding_row_to_hit(*lookup);
    if (!read) return core::fail(read.error());
    DesktopLocalRagHitRecord hit = std::move(*read);
    const double d = *distance;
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
