#include "viewpoint_store/database.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "desktop_shell/app_paths.hpp"
#include "viewpoint_store/schema.hpp"

namespace vessa::viewpoint_store {

namespace {

// One mutex per database file, so that two threads preparing a new file never both find a column
// missing and race to add it. Entries live for the process; there are only a few files.
std::mutex& schema_lock_for(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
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

core::Result<std::filesystem::path> resolve_database_path(const std::optional<std::string>& db_path) {
  if (db_path) return std::filesystem::path(*db_path);
  return default_database_path();
}

core::Status ensure_local_database(const std::filesystem::path& path) {
  // SQLite would open an empty name as a private temporary database, and every write would vanish.
  if (path.empty()) return core::fail("database path is empty");
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
  }
  std::lock_guard guard(schema_lock_for(path));
  auto connection = core::sqlite::Connection::open(path);
  if (!connection) return std::unexpected(connection.error());
  return apply_schema(*connection);
}

core::Result<core::sqlite::Connection> local_connection(const std::optional<std::string>& db_path) {
  auto path = resolve_database_path(db_path);
  if (!path) return std::unexpected(path.error());
  if (auto ready = ensure_local_database(*path); !ready) return std::unexpected(ready.error());
  return core::sqlite::Connection::open(*path);
}

}  // namespace vessa::viewpoint_store
