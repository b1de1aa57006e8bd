#include "viewpoint_store/database.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "viewpoint_store/schema.hpp"

namespace vessa::viewpoint_store {

namespace {

// One mutex per database file, so that two threads preparing a new file never both find a column
// missing and race to add it. Entries live for the process; there are only a few files.
std::mutex& schema_lock_for(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  // Never destroyed: the watcher's and schedulers' threads may still open a file while the program
  // exits, after static destructors have run.
  static auto& locks = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(registry_lock);
  auto& slot = locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

core::Result<std::filesystem::path> default_database_path() {
  auto root = desktop_shell::app_root_dir();
  if (!root) return std::unexpected(root.error());
  return *root / "local" / "knowledge.sqlite";
}

core::Status check_path_argument(std::string_view path) {
  // The system would read the name only up to the NUL, i.e. some other file.
  if (path.find('\0') != std::string_view::npos) return core::fail("path contains a NUL character");
  return {};
}

core::Result<std::filesystem::path> resolve_database_path(const std::optional<std::string>& db_path) {
  if (db_path) {
    if (auto checked = check_path_argument(*db_path); !checked) return std::unexpected(checked.error());
    return std::filesystem::path(*db_path);
  }
  return default_database_path();
}

namespace {

// What a schema run found on a file: its identity and SQLite's schema cookie after the run.
struct PreparedFile {
  core::files::FileIdentity identity;
  std::int64_t schema_version = -1;
};

std::mutex& prepared_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, PreparedFile>& prepared_files() {
  static auto& files = *new std::map<std::string, PreparedFile>;  // never destroyed, as the locks above
  return files;
}

std::string file_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  return key.lexically_normal().string();
}

core::Result<std::int64_t> schema_version(const core::sqlite::Connection& connection) {
  return connection.query_row("PRAGMA schema_version", {},
                              [](const core::sqlite::Statement& row) { return row.get_i64(0); });
}

// The schema cookie from the file's header (bytes 40..43), read without the schema parse that any
// statement costs on a new connection. Only while no write-ahead log holds newer pages: then the
// header in the file is the current one.
std::optional<std::int64_t> header_schema_version(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path wal = path;
  wal += "-wal";
  const auto wal_size = std::filesystem::file_size(wal, ec);
  if (!ec && wal_size > 0) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  unsigned char header[44];
  if (!file.read(reinterpret_cast<char*>(header), sizeof(header))) return std::nullopt;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return std::nullopt;
  return (std::int64_t{header[40]} << 24) | (std::int64_t{header[41]} << 16) | (std::int64_t{header[42]} << 8) |
         std::int64_t{header[43]};
}

// True when this process already ran the schema on this very file and nobody changed the schema since.
bool already_prepared(const std::string& key, const std::filesystem::path& path,
                      const core::sqlite::Connection& connection) {
  std::optional<PreparedFile> known;
  {
    std::lock_guard guard(prepared_lock());
    auto found = prepared_files().find(key);
    if (found != prepared_files().end()) known = found->second;
  }
  if (!known) return false;
  if (core::files::identity_of(path) != known->identity) return false;
  if (auto header = header_schema_version(path)) return *header == known->schema_version;
  auto version = schema_version(connection);
  return version && *version == known->schema_version;
}

void remember_prepared(const std::string& key, const std::filesystem::path& path,
                       const core::sqlite::Connection& connection) {
  auto identity = core::files::identity_of(path);
  auto version = schema_version(connection);
  std::lock_guard guard(prepared_lock());
  if (!identity || !version) {
    prepared_files().erase(key);
    return;
  }
  prepared_files()[key] = PreparedFile{*identity, *version};
}

// Readers never wait for a writer in write-ahead-log mode; the mode stays with the file.
// Switching needs the file to itself and SQLite does not wait for that, so a switch that meets
// another connection is tried again within the busy timeout.
core::Status use_write_ahead_log(const core::sqlite::Connection& connection) {
  auto read_mode = [&](std::string_view sql) {
    return connection.query_row(sql, {}, [](const core::sqlite::Statement& row) { return row.get_text(0); });
  };
  auto mode = read_mode("PRAGMA journal_mode");
  if (mode && core::text::ascii_lower(*mode) == "wal") return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (true) {
    mode = read_mode("PRAGMA journal_mode = WAL");
    if (mode) return {};
    const bool busy = mode.error().is(core::ErrorKind::Busy);
    if (!busy || std::chrono::steady_clock::now() >= deadline) return core::fail(mode.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

core::Status check_database_path(const std::filesystem::path& path) {
  // SQLite would open an empty name as a private temporary database, and every write would vanish.
  if (path.empty()) return core::fail("database path is empty");
  return check_path_argument(path.native());
}

core::Status prepare_folder(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  return {};
}

// The schema batch and migrations on `connection`, unless this process already ran them on this file.
core::Status prepare_schema(const std::filesystem::path& path, core::sqlite::Connection& connection) {
  const std::string key = file_key(path);
  if (already_prepared(key, path, connection)) return {};
  std::lock_guard guard(schema_lock_for(path));
  if (already_prepared(key, path, connection)) return {};
  if (auto wal = use_write_ahead_log(connection); !wal) return wal;
  if (auto applied = apply_schema(connection); !applied) {
    std::lock_guard forget(prepared_lock());
    prepared_files().erase(key);
    return applied;
  }
  remember_prepared(key, path, connection);
  return {};
}

}  // namespace

core::Status ensure_local_database(const std::filesystem::path& path) {
  if (auto checked = check_database_path(path); !checked) return checked;
  if (auto folder = prepare_folder(path); !folder) return folder;
  auto connection = core::sqlite::Connection::open(path);
  if (!connection) return std::unexpected(connection.error());
  return prepare_schema(path, *connection);
}

core::Result<core::sqlite::Connection> local_connection(const std::optional<std::string>& db_path) {
  auto path = resolve_database_path(db_path);
  if (!path) return std::unexpected(path.error());
  if (auto checked = check_database_path(*path); !checked) return std::unexpected(checked.error());
  if (auto folder = prepare_folder(*path); !folder) return std::unexpected(folder.error());
  auto connection = core::sqlite::Connection::open(*path);
  if (!connection) return std::unexpected(connection.error());
  if (auto ready = prepare_schema(*path, *connection); !ready) return std::unexpected(ready.error());
  return connection;
}

core::Status prepare_local_connection(const std::optional<std::string>& db_path, core::sqlite::Connection& connection) {
  auto path = resolve_database_path(db_path);
  if (!path) return core::fail(path.error());
  if (auto checked = check_database_path(*path); !checked) return checked;
  return prepare_schema(*path, connection);
}

core::Result<std::filesystem::path> Database::path() const { return resolve_database_path(given_); }

core::Result<core::sqlite::Connection> Database::connect() const { return local_connection(given_); }

}  // namespace vessa::viewpoint_store
