#include "extension_bridge/server.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "extension_bridge/routes.hpp"
#include "extension_bridge/workspace_routes.hpp"

namespace vessa::extension_bridge {
namespace {

std::atomic<std::uint16_t> bound_port{0};
bool started = false;  // read and set on the main thread only

std::uint16_t configured_port() {
  const char* text = std::getenv("VESSA_EXTENSION_BRIDGE_PORT");
  if (!text || !*text) return kBridgePort;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return kBridgePort;
  return static_cast<std::uint16_t>(value);
}

struct ExactRoute {
  std::string_view method;
  std::string_view path;
  Route handler;
};

const ExactRoute kRoutes[] = {
    {"GET", "/api/ping", &handle_ping},
    {"GET", "/api/radar", &handle_memory_radar},
    {"GET", "/api/workspaces", &handle_list_workspaces},
    {"GET", "/api/export-config", &handle_export_config},
    {"GET", "/api/workspaces/active", &handle_active_workspace},
    {"GET", "/api/vocabulary/review-results", &handle_vocabulary_review_results},
    {"GET", "/api/workspaces/intelligence-summary", &handle_workspace_intelligence_summary},
    {"GET", "/api/workspaces/active/research-summary", &handle_workspace_research_summary},
    {"POST", "/api/clip", &handle_clip},
    {"POST", "/api/workspaces", &handle_create_workspace},
    {"POST", "/api/export-notes", &handle_notes_export},
    {"POST", "/api/book-capture", &handle_book_capture},
    {"POST", "/api/paper-capture", &handle_paper_capture},
    {"POST", "/api/clip-viewpoint", &handle_clip_to_viewpoint},
    {"POST", "/api/article-capture", &handle_article_capture},
    {"POST", "/api/vocabulary/sync", &handle_vocabulary_sync},
    {"POST", "/api/export-note-packet", &handle_note_packet_export},
    {"POST", "/api/vocabulary/grammar", &handle_vocabulary_grammar},
    {"POST", "/api/notes/export-packet", &handle_note_packet_export},
    {"POST", "/api/vocabulary/translate", &handle_vocabulary_translate},
};

struct WorkspaceAction {
  std::string_view name;
  WorkspaceRoute handler;
};

const WorkspaceAction kWorkspaceActions[] = {
    {"graph-edge", &handle_graph_edge},           {"audio-track", &handle_audio_track},
    {"page-context", &handle_page_context},       {"research-task", &handle_research_task},
    {"dossier-evidence", &handle_dossier_evidence}, {"research-session", &handle_research_session},
};

// The sub-routes under "/api/workspaces/"; nullopt when none fits.
std::optional<HttpReply> workspace_subroute(const HttpRequest& request, std::string_view path, const Origin& origin) {
  constexpr std::string_view prefix = "/api/workspaces/";
  if (path.size() < prefix.size() || !path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  const std::string& method = request.method;
  if (method == "POST") {
    if (path.ends_with("/activate") && rest.size() > std::string_view("/activate").size()) {
      return handle_activate_workspace(request, origin, std::string(rest.substr(0, rest.size() - 9)));
    }
    if (path.ends_with("/scan") && rest.size() > std::string_view("/scan").size()) {
      return handle_scan_workspace(request, origin, std::string(rest.substr(0, rest.size() - 5)));
    }
    constexpr std::string_view session = "/research-session/";
    constexpr std::string_view export_tail = "/export-dossier";
    if (std::size_t at = rest.find(session); at != std::string_view::npos) {
      std::string_view after = rest.substr(at + session.size());
      if (after.size() >= export_tail.size() && path.ends_with(export_tail)) {
        std::string_view workspace_id = rest.substr(0, at);
        std::string_view session_id = after.substr(0, after.size() - export_tail.size());
        if (!workspace_id.empty() && !session_id.empty()) {
          return handle_research_session_export(request, origin, std::string(workspace_id), std::string(session_id));
        }
      }
    }
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      std::string_view workspace_id = rest.substr(0, slash);
      std::string_view action = rest.substr(slash + 1);
      if (!workspace_id.empty() && !action.empty()) {
        for (const auto& entry : kWorkspaceActions) {
          if (entry.name == action) return entry.handler(request, origin, std::string(workspace_id));
        }
      }
    }
  }
  if (method == "PATCH" && !rest.empty()) return handle_update_workspace(request, origin, std::string(rest));
  return std::nullopt;
}

HttpReply reject_unreadable(std::uint16_t status, const std::string& message) {
  return write_error_response(status, std::nullopt, message);
}

}  // namespace

std::string bridge_endpoint() { return "http://127.0.0.1:" + std::to_string(bridge_port()); }

std::uint16_t bridge_port() {
  std::uint16_t port = bound_port.load();
  return port ? port : configured_port();
}

HttpReply serve_request(HttpRequest request) {
  const Origin origin = find_header(request.headers, "Origin");
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "OPTIONS") return preflight_response(origin);
  if (auto reply = workspace_subroute(request, path, origin)) return std::move(*reply);
  for (const auto& route : kRoutes) {
    if (route.method == request.method && route.path == path) return route.handler(request, origin);
  }
  return write_error_response(404, origin, "not found");
}

core::Status ensure_extension_bridge_server() {
  if (started) return {};
  auto server = HttpServer::bind("127.0.0.1", configured_port());
  if (!server) {
    set_runtime_state("error", "failed to bind extension bridge: " + server.error());
    return core::fail(server.error());
  }
  bound_port = server->port();
  try {
    std::thread([server = std::move(*server)]() mutable {
      server.run([](HttpRequest&& request) { return serve_request(std::move(request)); }, &reject_unreadable);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  set_runtime_state("ready", "bridge server is listening for extension popup and content script traffic");
  started = true;
  return {};
}

}  // namespace vessa::extension_bridge
