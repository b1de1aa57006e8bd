#pragma once
// What the browser-extension bridge's workspace and research routes call. Each operation takes an
// optional database path first (the bridge passes none: the default database), opens its own
// connection and returns its value or a finished error text. A blank or absent workspace id means the
// active workspace ("NO_ACTIVE_WORKSPACE" when there is none).
//
// Request bodies are read from their text with read_graph_edge_request, read_page_context_request,
// read_research_session_input, read_dossier_evidence_request and read_research_task_input
// (research_records.hpp); their error texts end in " at line L column C".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/research/research_records.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
using OptText = std::optional<std::string>;

// Tasks of the workspace by priority ascending, then most recently updated; the status filter applies
// unless absent, blank or "all"; limit 300 by default, at most 1000.
core::Result<std::vector<DesktopWorkspaceResearchTask>> list_workspace_research_tasks(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit);
// A new task of the input's workspace; the activity entry names `actor` ("extension" from the bridge).
core::Result<DesktopWorkspaceResearchTask> create_workspace_research_task(const Database& db,
                                                                          DesktopWorkspaceResearchTaskInput input,
                                                                          const std::string& actor);

// Nodes most recently updated first; the kind filter applies unless absent, blank or "all"; limit 300
// by default, at most 1000.
core::Result<std::vector<DesktopWorkspaceGraphNode>> list_workspace_graph_nodes(const Database& db,
                                                                                const OptText& workspace_id,
                                                                                const OptText& node_kind,
                                                                                std::optional<std::uint64_t> limit);
// Links the page to the node `targetNodeId`; answers the stored edge.
core::Result<DesktopWorkspaceGraphEdge> create_extension_graph_edge(const Database& db, const OptText& workspace_id,
                                                                    ExtensionGraphEdgeRequest request);

// Queues the text once per workspace, source and text; answers the new or the existing track.
core::Result<DesktopWorkspaceAudioTrack> enqueue_workspace_audio(const Database& db, DesktopWorkspaceAudioInput input,
                                                                 const std::string& actor);

// Stores the page for the destination ("inbox", "reader" or "session"), with its inbox row, graph node
// and activity entry.
core::Result<ExtensionPageContextRecord> create_extension_page_context(const Database& db, const OptText& workspace_id,
                                                                       ExtensionPageContextRequest request);
// Creates or updates the session (an id of another workspace: "Query returned no rows") and appends
// its items.
core::Result<ExtensionResearchSessionRecord> upsert_extension_research_session(const Database& db,
                                                                               const OptText& workspace_id,
                                                                               ExtensionResearchSessionInput input);
// Writes the session as a new dossier file in "dossiers/" with its row; marks the session exported.
core::Result<DesktopResearchDossier> export_extension_research_session_to_dossier(const Database& db,
                                                                                  const OptText& workspace_id,
                                                                                  const std::string& session_id);
// Appends one evidence entry to the dossier's Markdown and file.
core::Result<DesktopResearchDossier> append_extension_dossier_evidence(const Database& db, const OptText& workspace_id,
                                                                       ExtensionDossierEvidenceRequest request);

}  // namespace vessa::viewpoint_store::domain::workspace_research
