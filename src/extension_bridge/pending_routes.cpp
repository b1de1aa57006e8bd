// Routes whose subsystems are not built yet: checked like the others, then answered 501.
#include "extension_bridge/workspace_routes.hpp"

namespace vessa::extension_bridge {
namespace {
// Authorization runs before the 501 is given, so a rejected caller gets the rejection reply, and
// the request is recorded either way. The body is not looked at: an authorized request with a
// malformed one still ends in 501.
HttpReply not_yet(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  // The error is already a complete HttpReply with status and CORS headers, so it goes out as it
  // stands.
  if (!id) return std::move(id.error());
  return write_error_response(501, origin, "route is not available yet");
}
}  // namespace

HttpReply handle_notes_export(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
// Two POST paths in the route table of server.cpp lead here: /api/export-note-packet and
// /api/notes/export-packet.
HttpReply handle_note_packet_export(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
HttpReply handle_list_workspaces(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
HttpReply handle_create_workspace(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
HttpReply handle_active_workspace(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
HttpReply handle_workspace_intelligence_summary(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
HttpReply handle_workspace_research_summary(const HttpRequest& r, const Origin& o) { return not_yet(r, o); }
// The string is the workspace id that workspace_subroute cuts from the path. It is unnamed because
// nothing reads it, yet the signature must keep it to match the calls in server.cpp.
HttpReply handle_activate_workspace(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_scan_workspace(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_update_workspace(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_graph_edge(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_audio_track(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_page_context(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_research_task(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_dossier_evidence(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
HttpReply handle_research_session(const HttpRequest& r, const Origin& o, std::string) { return not_yet(r, o); }
// Workspace id first, then session id; both are strings, so the compiler would not notice a swap.
HttpReply handle_research_session_export(const HttpRequest& r, const Origin& o, std::string, std::string) {
  return not_yet(r, o);
}

}  // namespace vessa::extension_bridge
