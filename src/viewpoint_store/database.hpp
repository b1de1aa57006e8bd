#pragma once
// Where the database lies and how every connection to it is prepared: the folder, the schema batch
// and the column migrations run before a connection is handed out. No connection is used by two
// operations at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store {

// "<app_root_dir>/local/knowledge.sqlite".
core::Result<std::filesystem::path> default_database_path();

// Refuses a path argument holding a NUL byte: "path contains a NUL character".
core::Status check_path_argument(std::string_view path);

// A given path exactly as passed (not trimmed, not expanded, relative stays relative; one holding a
// NUL is refused); otherwise the default path.
core::Result<std::filesystem::path> resolve_database_path(const std::optional<std::string>& db_path);

// Creates the parent folder, puts the file in write-ahead-log mode, runs the schema batch and the
// column migrations on a connection of its own and closes it. Calls for the same file are serialised
// inside the process. The run is skipped when this process already ran it on the same file (device
// and inode) and SQLite's schema cookie is unchanged since. An empty path fails with "database path
// is empty"; one holding a NUL is refused before anything touches the disk.
core::Status ensure_local_database(const std::filesystem::path& path);

// resolve_database_path, the preparation of ensure_local_database (on the connection itself), then a
// new connection (read-write, create, URI names,
// no mutex, busy timeout 5000 ms) that the caller owns for one operation. A given empty path is
// refused through ensure_local_database.
core::Result<core::sqlite::Connection> local_connection(const std::optional<std::string>& db_path);

// What local_connection runs on the connection it opens, for a connection of the same path kept from
// an earlier operation (the caller has made sure it is still the same file): the path's checks and
// the schema run, which is skipped as local_connection skips it.
core::Status prepare_local_connection(const std::optional<std::string>& db_path, core::sqlite::Connection& connection);

// Where the library is: a given path, taken exactly as passed, or without one the default path. A
// plain value: nothing is resolved, checked or opened until path() or connect() is asked, so a
// refused path fails each operation with the same text local_connection answers.
class Database {
 public:
  Database() = default;  // the default path
  explicit Database(std::optional<std::string> given) : given_(std::move(given)) {}
  // A given path, as above; spelled out so that a plain text is not ambiguous.
  explicit Database(std::string given) : given_(std::move(given)) {}
  explicit Database(const char* given) : given_(std::string(given)) {}
  // A path already resolved by the caller; it is used as it is.
  explicit Database(const std::filesystem::path& resolved) : given_(resolved.string()) {}

  // As resolve_database_path answers for the same input.
  core::Result<std::filesystem::path> path() const;
  // As local_connection answers for the same input.
  core::Result<core::sqlite::Connection> connect() const;
  // The path as it was given; nullopt for the default path.
  const std::optional<std::string>& given() const { return given_; }

 private:
  std::optional<std::string> given_;
};

}  // namespace vessa::viewpoint_store
