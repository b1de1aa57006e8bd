#pragma once
// Where the database lies and how every connection to it is prepared: the folder, the schema batch
// and the column migrations run before a connection is handed out. No connection is shared.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store {

// "<app_root_dir>/local/knowledge.sqlite".
core::Result<std::filesystem::path> default_database_path();

// A given path exactly as passed (not trimmed, not expanded, relative stays relative); otherwise the
// default path.
core::Result<std::filesystem::path> resolve_database_path(const std::optional<std::string>& db_path);

// Creates the parent folder, runs the schema batch and the column migrations on a connection of its
// own and closes it. Calls for the same file are serialised inside the process. An empty path fails
// with "database path is empty".
core::Status ensure_local_database(const std::filesystem::path& path);

// resolve_database_path, ensure_local_database, then a new connection (read-write, create, URI names,
// no mutex, busy timeout 5000 ms) that the caller owns for one operation. A given empty path is
// refused through ensure_local_database.
core::Result<core::sqlite::Connection> local_connection(const std::optional<std::string>& db_path);

}  // namespace vessa::viewpoint_store
