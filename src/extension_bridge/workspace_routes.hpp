/*
 * Declares handlers that each turn one request into one finished reply, errors included, so a
 * router only has to pick the handler and send what it returns. The vocabulary and workspace
 * handlers check the caller themselves before they read a body or touch the database. Three
 * signatures exist: request and origin alone, the same with a workspace id, and one with a session
 * id as well. Ids are passed separately from the request, so the caller must extract them first.
 */
#pragma once
// Routes of the second group: vocabulary, memory radar, note export, workspaces and research.
#include <string>

#include "extension_bridge/routes.hpp"

namespace vessa::extension_bridge {

using WorkspaceRoute = HttpReply (*)(const HttpRequest&, const Origin&, std::string workspace_id);

HttpReply handle_memory_radar(const HttpRequest&, const Origin&);
HttpReply handle_export_config(const HttpRequest&, const Origin&);
HttpReply handle_notes_export(const HttpRequest&, const Origin&);
HttpReply handle_note_packet_export(const HttpRequest&, const Origin&);
HttpReply handle_vocabulary_sync(const HttpRequest&, const Origin&);
HttpReply handle_vocabulary_review_results(const HttpRequest&, const Origin&);
HttpReply handle_vocabulary_grammar(const HttpRequest&, const Origin&);
HttpReply handle_vocabulary_translate(const HttpRequest&, const Origin&);

HttpReply handle_list_workspaces(const HttpRequest&, const Origin&);
HttpReply handle_create_workspace(const HttpRequest&, const Origin&);
HttpReply handle_active_workspace(const HttpRequest&, const Origin&);
HttpReply handle_workspace_intelligence_summary(const HttpRequest&, const Origin&);
HttpReply handle_workspace_research_summary(const HttpRequest&, const Origin&);
// From here to handle_research_session the signatures match WorkspaceRoute, so these handlers can
// be stored in one table of function pointers.
HttpReply handle_activate_workspace(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_scan_workspace(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_update_workspace(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_graph_edge(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_audio_track(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_page_context(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_research_task(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_dossier_evidence(const HttpRequest&, const Origin&, std::string workspace_id);
HttpReply handle_research_session(const HttpRequest&, const Origin&, std::string workspace_id);
// The second id keeps this handler out of a WorkspaceRoute table; it has to be called on its own.
HttpReply handle_research_session_export(const HttpRequest&, const Origin&, std::string workspace_id,
                                         std::string session_id);

}  // namespace vessa::extension_bridge
