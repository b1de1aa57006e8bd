/*
 * Runs two passes over one workspace on a single connection, inbox first and organization
 * suggestions second; failing to connect or to finish the inbox pass returns that error before any
 * suggestions are generated.
 */
#include "viewpoint_store/domain/intelligence_sync.hpp"

#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence_suggestions.hpp"

namespace vessa::viewpoint_store::domain {

core::Status sync_workspace_intelligence_at(const std::optional<std::string>& db_path, const std::string& workspace_id) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  if (auto synced = sync_inbox_for_workspace(*connection, workspace_id); !synced) return synced;
  return generate_organization_suggestions(*connection, workspace_id);
}

}  // namespace vessa::viewpoint_store::domain
