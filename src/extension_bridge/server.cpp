#include "extension_bridge/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "extension_bridge/port_holder.hpp"
#include "extension_bridge/routes.hpp"
#include "extension_bridge/workspace_routes.hpp"

namespace vessa::extension_bridge {
namespace {
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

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

// How a route uses its request: whether its handler reads the body (every such route applies the
// extension check first), and whether it answers by the token (all but the id-only routes).
enum class Use { NoBody, Body, IdOnly };

struct ExactRoute {
  std::string_view method;
  std::string_view path;
  Route handler;
  Use use;
};

const ExactRoute kRoutes[] = {
    {"GET", "/api/ping", &handle_ping, Use::NoBody},
    {"GET", "/api/radar", &handle_memory_radar, Use::NoBody},
    {"GET", "/api/workspaces", &handle_list_workspaces, Use::NoBody},
    {"GET", "/api/export-config", &handle_export_config, Use::NoBody},
    {"GET", "/api/workspaces/active", &handle_active_workspace, Use::NoBody},
    {"GET", "/api/vocabulary/review-results", &handle_vocabulary_review_results, Use::NoBody},
    {"GET", "/api/workspaces/intelligence-summary", &handle_workspace_intelligence_summary, Use::NoBody},
    {"GET", "/api/workspaces/active/research-summary", &handle_workspace_research_summary, Use::NoBody},
    {"POST", "/api/clip", &handle_clip, Use::Body},
    {"POST", "/api/workspaces", &handle_create_workspace, Use::Body},
    {"POST", "/api/export-notes", &handle_notes_export, Use::Body},
    {"POST", "/api/book-capture", &handle_book_capture, Use::Body},
    {"POST", "/api/paper-capture", &handle_paper_capture, Use::Body},
    {"POST", "/api/clip-viewpoint", &handle_clip_to_viewpoint, Use::Body},
    {"POST", "/api/article-capture", &handle_article_capture, Use::Body},
    {"POST", "/api/vocabulary/sync", &handle_vocabulary_sync, Use::Body},
    {"POST", "/api/export-note-packet", &handle_note_packet_export, Use::Body},
    {"POST", "/api/vocabulary/grammar", &handle_vocabulary_grammar, Use::IdOnly},
    {"POST", "/api/notes/export-packet", &handle_note_packet_export, Use::Body},
    {"POST", "/api/vocabulary/translate", &handle_vocabulary_translate, Use::IdOnly},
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

// An id cut from the path, stored and echoed by the handlers: bytes that are not UTF-8 are replaced
// (no stored id holds them, and a reply must always be writable).
std::string path_id(std::string_view bytes) { return core::text::lossy_utf8(bytes); }

// The sub-routes under "/api/workspaces/" (all read their body, after authorize_request), bound to
// their ids; nullopt when none fits.
using BoundRoute = std::function<HttpReply()>;
std::optional<BoundRoute> workspace_subroute(const HttpRequest& request, std::string_view path, const Origin& origin) {
  constexpr std::string_view prefix = "/api/workspaces/";
  if (path.size() < prefix.size() || !path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  const std::string& method = request.method;
  if (method == "POST") {
    if (path.ends_with("/activate") && rest.size() > std::string_view("/activate").size()) {
      return [&request, &origin, id = path_id(rest.substr(0, rest.size() - 9))] { return handle_activate_workspace(request, origin, id); };
    }
    if (path.ends_with("/scan") && rest.size() > std::string_view("/scan").size()) {
      return [&request, &origin, id = path_id(rest.substr(0, rest.size() - 5))] { return handle_scan_workspace(request, origin, id); };
    }
    constexpr std::string_view session = "/research-session/";
    constexpr std::string_view export_tail = "/export-dossier";
    if (std::size_t at = rest.find(session); at != std::string_view::npos) {
      std::string_view after = rest.substr(at + session.size());
      if (after.size() >= export_tail.size() && path.ends_with(export_tail)) {
        std::string_view workspace_id = rest.substr(0, at);
        std::string_view session_id = after.substr(0, after.size() - export_tail.size());
        if (!workspace_id.empty() && !session_id.empty()) {
          return [&request, &origin, id = path_id(workspace_id), session = path_id(session_id)] {
            return handle_research_session_export(request, origin, id, session);
          };
        }
      }
    }
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      std::string_view workspace_id = rest.substr(0, slash);
      std::string_view action = rest.substr(slash + 1);
      if (!workspace_id.empty() && !action.empty()) {
        for (const auto& entry : kWorkspaceActions) {
          if (entry.name == action) {
            return [&request, &origin, handler = entry.handler, id = path_id(workspace_id)] {
              return handler(request, origin, id);
            };
          }
        }
      }
    }
  }
  if (method == "PATCH" && !rest.empty()) {
    return [&request, &origin, id = path_id(rest)] { return handle_update_workspace(request, origin, id); };
  }
  return std::nullopt;
}

HttpReply reject_unreadable(std::uint16_t status, const std::string& message, const HttpRequest& head) {
  return write_error_response(status, find_header(head.headers, "Origin"), message);
}

std::string_view path_of(const HttpRequest& request) {
  std::string_view target = request.target;
  return target.substr(0, target.find('?'));
}

// A page reached through a name that resolves to loopback (DNS rebinding) sends its own name as
// Host; only the bridge's own addresses are served.
bool names_this_bridge(std::string_view host) {
  const std::string port = ":" + std::to_string(bridge_port());
  const std::string value = core::text::ascii_lower(host);
  return value == "127.0.0.1" + port || value == "localhost" + port || value == "[::1]" + port;
}

// Token failures per extension id: after a few in a row, each further check of that id waits its
// turn, a longer one each time, so guesses cannot be made faster by opening more connections. The
// wait holds only that request's connection, never the request thread.
class FailureThrottle {
 public:
  static constexpr int kFreeFailures = 4;
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::seconds kMaxHold{10};
  static constexpr std::chrono::minutes kForget{10};

  // When the check of a request for `id` may run. A turn in the future is taken at once and counted
  // as a failure already, so requests that wait side by side are spaced ever further apart.
  TimePoint admit(const std::string& id, TimePoint now) {
    auto entry = entries_.find(id);
    if (entry == entries_.end() || entry->second.failures < kFreeFailures) return now;
    Entry& e = entry->second;
    TimePoint at = std::max(now, e.next_check);
    if (at > now && at - now <= kMaxHold) {
      ++e.failures;
      e.next_check = at + delay(e.failures);
    }
    return at;
  }
  // `counted`: the request took a turn in admit, which counted it already.
  void failed(const std::string& id, TimePoint now, bool counted) {
    if (entries_.size() >= 4096 && !entries_.contains(id)) forget_old(now);
    if (entries_.size() >= 4096 && !entries_.contains(id)) return;
    Entry& entry = entries_[id];
    entry.last_failure = now;
    if (counted) return;
    ++entry.failures;
    if (entry.failures >= kFreeFailures) entry.next_check = std::max(entry.next_check, now + delay(entry.failures));
  }
  void passed(const std::string& id) { entries_.erase(id); }

 private:
  struct Entry {
    int failures = 0;
    TimePoint next_check{};
    TimePoint last_failure{};
  };
  static std::chrono::milliseconds delay(int failures) {
    int steps = std::min(failures - kFreeFailures, 5);
    return std::min(kMaxDelay, std::chrono::milliseconds(250) * (1 << std::max(steps, 0)));
  }
  void forget_old(TimePoint now) {
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.last_failure > kForget; });
  }
  std::unordered_map<std::string, Entry> entries_;
};

FailureThrottle& failure_throttle() {
  static FailureThrottle throttle;  // the request thread's only
  return throttle;
}

struct MatchedRoute {
  bool found = false;
  Use use = Use::NoBody;
};

MatchedRoute match_route(const HttpRequest& request, const Origin& origin) {
  if (request.method == "OPTIONS") return {};
  std::string_view path = path_of(request);
  if (workspace_subroute(request, path, origin)) return {true, Use::Body};
  for (const auto& route : kRoutes) {
    if (route.method == request.method && route.path == path) return {true, route.use};
  }
  return {};
}

// The token check of a request for `id`, taking its turn under the throttle: nullopt while it must
// wait (or is refused unchecked), else whether the token matched.
std::optional<bool> throttled_token_check(const HttpRequest& head, const std::string& id, bool resumed,
                                          std::optional<HeadDecision>& hold, const Origin& origin) {
  if (!resumed) {
    const TimePoint now = SteadyClock::now();
    const TimePoint at = failure_throttle().admit(id, now);
    if (at - now > FailureThrottle::kMaxHold) {
      record_bridge_request();
      hold = HeadDecision::answer(write_error_response(429, origin, "too many failed authorization attempts; try again later"));
      return std::nullopt;
    }
    if (at > now) {
      hold = HeadDecision::wait(at);
      return std::nullopt;
    }
  }
  auto ok = is_extension_authorized(id, find_header(head.headers, "X-Local-Token").value_or(""));
  const bool matched = ok && *ok;
  if (matched) {
    failure_throttle().passed(id);
  } else {
    failure_throttle().failed(id, SteadyClock::now(), resumed);
  }
  return matched;
}

// A request judged on its head alone: routes that do not read a body are answered at once, and a
// body is read only for a request that passes its route's extension check.
HeadDecision check_request_head(const HttpRequest& head, bool resumed) {
  if (auto host = find_header(head.headers, "Host"); host && !names_this_bridge(*host)) {
    return HeadDecision::answer(write_error_response(403, std::nullopt, "request Host is not this bridge's address"));
  }
  const Origin origin = find_header(head.headers, "Origin");
  const MatchedRoute route = match_route(head, origin);
  const std::string id = find_header(head.headers, "X-Extension-Id").value_or("");
  std::optional<HeadDecision> hold;
  if (!route.found || route.use != Use::Body) {
    // The GET routes answer by the token too (the ping tells whether it matched): they take their
    // turn under the throttle, then their handler answers.
    if (route.found && route.use == Use::NoBody && !id.empty() &&
        !throttled_token_check(head, id, resumed, hold, origin)) {
      return std::move(*hold);
    }
    return HeadDecision::answer(serve_request(head));
  }
  if (id.empty()) {
    record_bridge_request();
    return HeadDecision::answer(write_error_response(400, origin, "missing X-Extension-Id"));
  }
  auto matched = throttled_token_check(head, id, resumed, hold, origin);
  if (!matched) return std::move(*hold);
  if (!*matched) {
    record_bridge_request();
    record_unauthorized_extension(id);
    return HeadDecision::answer(write_error_response(401, origin, "extension is not authorized"));
  }
  return HeadDecision::read_body();
}

}  // namespace

std::string bridge_endpoint() { return "http://127.0.0.1:" + std::to_string(bridge_port()); }

std::uint16_t bridge_port() {
  std::uint16_t port = bound_port.load();
  return port ? port : configured_port();
}

HttpReply serve_request(HttpRequest request) {
  const Origin origin = find_header(request.headers, "Origin");
  std::string_view path = path_of(request);
  if (request.method == "OPTIONS") return preflight_response(origin);
  if (auto route = workspace_subroute(request, path, origin)) return (*route)();
  for (const auto& route : kRoutes) {
    if (route.method == request.method && route.path == path) return route.handler(request, origin);
  }
  return write_error_response(404, origin, "not found");
}

core::Status ensure_extension_bridge_server() {
  if (started) return {};
  auto server = HttpServer::bind("127.0.0.1", configured_port());
  if (!server) {
    set_runtime_state("error", "failed to bind extension bridge: " + server.error(), describe_port_holder(configured_port()));
    return core::fail(server.error());
  }
  bound_port = server->port();
  try {
    std::thread([server = std::move(*server)]() mutable {
      server.run([](HttpRequest&& request) { return serve_request(std::move(request)); }, &reject_unreadable,
                 &check_request_head);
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
