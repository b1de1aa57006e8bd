#pragma once
// Where the database lies and how every connection to it is prepared: the folder, the schema batch
// and the column migrations run before a connection is handed out. No connection is used by two
// operations at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vessa::viewpoint_store
