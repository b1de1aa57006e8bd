// Workspace and research routes: thin adapters from the extension's requests to the workspace,
// research and intelligence services, always on the default database.
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "extension_bridge/workspace_routes.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"
#include "viewpoint_store/domain/research/research_bridge.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;
namespace domain = viewpoint_store::domain;
using viewpoint_store::Database;
namespace research = viewpoint_store::domain::workspace_research;
// Holds no path. Every Database in these routes is built from it, which keeps them all on the same
// default store.
const std::optional<std::string> kDefaultDatabase;

// Calls the to_json that belongs to the item's own namespace, so one template serves both domain
// and research records. The order of the items is kept, and an empty list gives [] rather than
// null.
template <class T>
core::OrderedJson list_json(const std::vector<T>& items) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Lets a summary go on when one of its lists cannot be read: the error is dropped and the list
// counts as empty. The result is taken by value so that its vector can be moved out instead of
// copied.
template <class T>
std::vector<T> or_empty(core::Result<std::vector<T>> list) {
  return list ? std::move(*list) : std::vector<T>{};
}

// The counts both summaries give of the lists they read.
struct SummaryCounts {
  // All start at 0, which is also what a summary without an active workspace reports. An issue
  // that is both open and an error is counted in qa_open and in qa_error, so the two must not be
  // added up.
  std::uint64_t inbox_new = 0, qa_open = 0, qa_error = 0, task_open = 0;
};

SummaryCounts count(const std::vector<domain::DesktopWorkspaceInboxItem>& inbox,
                    const std::vector<domain::DesktopWorkspaceQaIssue>& issues,
                    const std::vector<research::DesktopWorkspaceResearchTask>& tasks) {
  SummaryCounts c;
  for (const auto& item : inbox) c.inbox_new += item.status == "new";
  for (const auto& issue : issues) {
    c.qa_open += issue.status == "open";
    c.qa_error += issue.severity == "error";
  }
  for (const auto& task : tasks) c.task_open += task.status == "todo" || task.status == "doing" || task.status == "blocked";
  return c;
}

// Reads the body and passes its text to the callable, whose reply becomes the route's reply. If
// the body cannot be read the callable does not run and the answer is 400. The callable finishes
// before this returns, so the handlers' lambdas may capture their arguments by reference.
template <class F>
HttpReply with_body(const HttpRequest& request, const Origin& origin, F&& decode_and_run) {
  auto text = read_body_text(request);
  if (!text) return write_error_response(400, origin, text.error());
  return decode_and_run(*text);
}

// {"ok": true, key: record, "entityId": id} with every key, nested ones too, in ascending order.
template <class R>
HttpReply research_reply(const Origin& origin, const char* key, const core::Result<R>& record) {
  // The shared end of the research routes: a failure of the service becomes a 500 here, while
  // undecodable input was already answered with 400 by the handler.
  if (!record) return write_error_response(500, origin, record.error());
  core::Json reply = core::Json::object();
  reply["ok"] = true;
  using research::to_json;  // a dossier's writer is found through its own namespace
  try {
    // Writing the record out and parsing it into core::Json is what sorts the nested keys; the
    // record's own writer keeps its declared order. The dump throws on text that is not valid
    // UTF-8, hence the try around it.
    reply[key] = core::Json::parse(to_json(*record).dump());
  } catch (const std::exception&) {
    // The record is stored; a text in it that JSON cannot carry leaves the reply "{}", not a failure.
    return json_response(200, origin, "{}");
  }
  // Any record type used here therefore needs an id member. For an edge the finished keys come out
  // as edge, entityId, ok, whatever the order of these assignments.
  reply["entityId"] = record->id;
  return write_json_response(200, origin, reply);
}

}  // namespace

// The check's error is already a complete reply and is returned as it is; on success the id serves
// only as proof that the request may go on. A list that fails here is a 500, whereas the summaries
// below treat it as empty.
HttpReply handle_list_workspaces(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto workspaces = domain::list_workspaces(Database(kDefaultDatabase));
  if (!workspaces) return write_error_response(500, origin, workspaces.error());
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["workspaces"] = list_json(*workspaces);
  return write_json_response(200, origin, reply);
}

HttpReply handle_active_workspace(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto active = domain::get_active_workspace(Database(kDefaultDatabase));
  if (!active) return write_error_response(500, origin, active.error());
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  // Two levels are unwrapped: the outer result is the database call, checked above, and the inner
  // optional says whether a workspace is active. None active is a normal 200 with a null
  // workspace.
  reply["workspace"] = *active ? domain::to_json(**active) : core::OrderedJson(nullptr);
  return write_json_response(200, origin, reply);
}

// Input that does not fit the shape is answered with 400 and a failed creation with 500. The reply
// is the bare workspace record, without the "ok" wrapper that the list and active routes use.
HttpReply handle_create_workspace(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto input = json::read_record_text(text, domain::workspace_input_shape());
    if (!input) return write_error_response(400, origin, input.error());
    auto created = domain::create_workspace(Database(kDefaultDatabase), *input);
    if (!created) return write_error_response(500, origin, created.error());
    return write_json_response(200, origin, domain::to_json(*created));
  });
}

// The id argument decides which workspace is changed; the body only supplies the new values. Every
// failure of the update itself is reported as 500, whatever its cause.
HttpReply handle_update_workspace(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto input = json::read_record_text(text, domain::workspace_update_input_shape());
    if (!input) return write_error_response(400, origin, input.error());
    auto updated = domain::update_workspace(Database(kDefaultDatabase), workspace_id, *input);
    if (!updated) return write_error_response(500, origin, updated.error());
    return write_json_response(200, origin, domain::to_json(*updated));
  });
}

// Needs nothing but the id, so a body sent along is ignored. The activated workspace comes back as
// a bare record.
HttpReply handle_activate_workspace(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto activated = domain::activate_workspace(Database(kDefaultDatabase), workspace_id);
  if (!activated) return write_error_response(500, origin, activated.error());
  return write_json_response(200, origin, domain::to_json(*activated));
}

// The scan call is made within the request, and its result is the reply; no body is read.
HttpReply handle_scan_workspace(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto scanned = domain::scan_workspace(Database(kDefaultDatabase), workspace_id);
  if (!scanned) return write_error_response(500, origin, scanned.error());
  return write_json_response(200, origin, domain::to_json(*scanned));
}

// Gives the active workspace's counts together with the inbox items and issues behind them. Only a
// failure to find the active workspace is an error; each list that cannot be read merely appears
// empty.
HttpReply handle_workspace_intelligence_summary(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto active = domain::get_active_workspace(Database(kDefaultDatabase));
  if (!active) return write_error_response(500, origin, active.error());
  std::vector<domain::DesktopWorkspaceInboxItem> inbox;
  std::vector<domain::DesktopWorkspaceQaIssue> issues;
  std::vector<research::DesktopWorkspaceResearchTask> tasks;
  // Stays empty when no workspace is active. The reply then has the same keys as usual, with a
  // null id, zero counts and empty lists, so a client needs no second format.
  std::optional<std::string> workspace_id;
  if (*active) {
    workspace_id = (*active)->id;
    // Asked for with "all", because the total below is the size of this list while the new count
    // is picked out of it.
    inbox = or_empty(domain::list_workspace_inbox(Database(kDefaultDatabase), workspace_id, std::string("all"), 20));
    issues =
        or_empty(domain::list_workspace_qa_issues(Database(kDefaultDatabase), workspace_id, std::string("open"), 20));
    tasks = or_empty(
        research::list_workspace_research_tasks(Database(kDefaultDatabase), workspace_id, std::string("all"), 100));
  }
  const SummaryCounts counts = count(inbox, issues, tasks);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["workspaceId"] = json::or_null(workspace_id);
  reply["inboxNewCount"] = counts.inbox_new;
  // The number of items just read, the same ones sent under "inbox", and not a separate count of
  // the store.
  reply["inboxTotalCount"] = static_cast<std::uint64_t>(inbox.size());
  reply["qaOpenCount"] = counts.qa_open;
  reply["qaErrorCount"] = counts.qa_error;
  reply["taskOpenCount"] = counts.task_open;
  reply["taskTotalCount"] = static_cast<std::uint64_t>(tasks.size());
  reply["inbox"] = list_json(inbox);
  reply["qaIssues"] = list_json(issues);
  return write_json_response(200, origin, reply);
}

// The sibling of the intelligence summary: it asks for longer lists but sends only their counts,
// and adds short entries for dossiers and graph nodes. Since the list arguments differ, the two
// routes can report different counts for the same workspace.
HttpReply handle_workspace_research_summary(const HttpRequest& request, const Origin& origin) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  auto active = domain::get_active_workspace(Database(kDefaultDatabase));
  if (!active) return write_error_response(500, origin, active.error());
  std::vector<domain::DesktopWorkspaceInboxItem> inbox;
  std::vector<domain::DesktopWorkspaceQaIssue> issues;
  std::vector<research::DesktopWorkspaceResearchTask> tasks;
  std::vector<domain::DesktopResearchDossier> dossiers;
  std::vector<research::DesktopWorkspaceGraphNode> nodes;
  std::optional<std::string> workspace_id, workspace_name;
  if (*active) {
    // Copied out of the active record once, so all lists below and the reply refer to the same
    // workspace even if another one is activated meanwhile.
    workspace_id = (*active)->id;
    workspace_name = (*active)->name;
    inbox = or_empty(domain::list_workspace_inbox(Database(kDefaultDatabase), workspace_id, std::string("all"), 60));
    issues =
        or_empty(domain::list_workspace_qa_issues(Database(kDefaultDatabase), workspace_id, std::string("open"), 60));
    tasks = or_empty(
        research::list_workspace_research_tasks(Database(kDefaultDatabase), workspace_id, std::string("all"), 120));
    dossiers = or_empty(domain::list_research_dossiers(Database(kDefaultDatabase), workspace_id, 8));
    nodes =
        or_empty(research::list_workspace_graph_nodes(Database(kDefaultDatabase), workspace_id, std::string("all"), 8));
  }
  const SummaryCounts counts = count(inbox, issues, tasks);
  core::OrderedJson recent = core::OrderedJson::array();
  // Only id, title and time of change are sent, in the order the service returned them; the
  // dossier's contents stay out of the summary.
  for (const auto& dossier : dossiers) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = dossier.id;
    entry["title"] = dossier.title;
    entry["updatedAt"] = dossier.updated_at;
    recent.push_back(std::move(entry));
  }
  core::OrderedJson hints = core::OrderedJson::array();
  for (const auto& node : nodes) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = node.id;
    entry["nodeKind"] = node.node_kind;
    entry["title"] = node.title;
    // A node without a summary still carries the key, with null as its value.
    entry["summary"] = json::or_null(node.summary);
    hints.push_back(std::move(entry));
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["workspaceId"] = json::or_null(workspace_id);
  reply["workspaceName"] = json::or_null(workspace_name);
  reply["inboxNewCount"] = counts.inbox_new;
  reply["qaOpenCount"] = counts.qa_open;
  reply["qaErrorCount"] = counts.qa_error;
  reply["taskOpenCount"] = counts.task_open;
  reply["taskTotalCount"] = static_cast<std::uint64_t>(tasks.size());
  reply["recentDossiers"] = std::move(recent);
  reply["graphHints"] = std::move(hints);
  return write_json_response(200, origin, reply);
}

// ---- Research routes.

HttpReply handle_graph_edge(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  // The check comes before the body is read, so a rejected request is not decoded. The other
  // research routes below keep this order.
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    // The decoded request is moved into the service call, so it must not be used after that. The
    // workspace comes from the handler's own argument.
    auto body = research::read_graph_edge_request(text);
    if (!body) return write_error_response(400, origin, body.error());
    return research_reply(
        origin, "edge",
        research::create_extension_graph_edge(Database(kDefaultDatabase), workspace_id, std::move(*body)));
  });
}

namespace {
// What the extension sends to have a page or a selection queued as audio. The four optional
// members decide below how the source is labelled and which text is used.
struct ExtensionAudioTrackRequest {
  std::string title, text;
  std::optional<std::string> source_id, selected_text, url, voice;
};

const json::Shape<ExtensionAudioTrackRequest>& audio_track_shape() {
  using P = ExtensionAudioTrackRequest;
  // Built on the first call and kept, so the reference may be held by the decoder. A new member
  // needs an entry here as well, or it is not filled from the request.
  static const json::Shape<P> shape{
      "ExtensionAudioTrackRequest",
      {json::text_field("title", &P::title), json::text_field("text", &P::text),
       json::opt_text_field("sourceId", &P::source_id), json::opt_text_field("selectedText", &P::selected_text),
       json::opt_text_field("url", &P::url), json::opt_text_field("voice", &P::voice)}};
  return shape;
}
}  // namespace

HttpReply handle_audio_track(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto body = json::read_record_text(text, audio_track_shape());
    if (!body) return write_error_response(400, origin, body.error());
    research::DesktopWorkspaceAudioInput input;
    input.workspace_id = workspace_id;
    // Having a url is the test, even if it is an empty text; selected text plays no part in this
    // choice. A request with both a url and a selection is therefore labelled as page context.
    input.source_type = body->url ? "EXTENSION_PAGE_CONTEXT" : "EXTENSION_SELECTION";
    // The first one present wins: the given source id, then the url, then a fixed name. With no
    // sourceId and url "u" the result is "u"; with neither it is "extension-page", which all such
    // requests share.
    input.source_id = body->source_id ? *body->source_id : body->url ? *body->url : "extension-page";
    input.relative_path = body->url;
    input.title = body->title;
    // A selection is preferred over the full text, but one that is blank is passed over:
    // selectedText "  " with text "Hello" queues "Hello".
    input.text = body->selected_text && !core::text::is_blank(*body->selected_text) ? *body->selected_text : body->text;
    input.voice = body->voice;
    return research_reply(origin, "track",
                          research::enqueue_workspace_audio(Database(kDefaultDatabase), std::move(input), "extension"));
  });
}

// Stores the page context under the workspace given as argument. Text that cannot be decoded gives
// 400 before the database is opened.
HttpReply handle_page_context(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto body = research::read_page_context_request(text);
    if (!body) return write_error_response(400, origin, body.error());
    return research_reply(
        origin, "context",
        research::create_extension_page_context(Database(kDefaultDatabase), workspace_id, std::move(*body)));
  });
}

HttpReply handle_research_task(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto body = research::read_research_task_input(text);
    if (!body) return write_error_response(400, origin, body.error());
    // Replaces whatever workspace the body named, so the task lands in the one the request was
    // routed to. It has to happen before the body is moved into the call.
    body->workspace_id = workspace_id;
    return research_reply(
        origin, "task",
        research::create_workspace_research_task(Database(kDefaultDatabase), std::move(*body), "extension"));
  });
}

// The service returns the dossier the evidence went into, so entityId is the dossier's id and not
// one for the added evidence.
HttpReply handle_dossier_evidence(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto body = research::read_dossier_evidence_request(text);
    if (!body) return write_error_response(400, origin, body.error());
    return research_reply(
        origin, "dossier",
        research::append_extension_dossier_evidence(Database(kDefaultDatabase), workspace_id, std::move(*body)));
  });
}

// Ends in an upsert call, where the other research routes create or append. The reply carries the
// session as that call returned it, under "session".
HttpReply handle_research_session(const HttpRequest& request, const Origin& origin, std::string workspace_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return with_body(request, origin, [&](const std::string& text) {
    auto body = research::read_research_session_input(text);
    if (!body) return write_error_response(400, origin, body.error());
    return research_reply(
        origin, "session",
        research::upsert_extension_research_session(Database(kDefaultDatabase), workspace_id, std::move(*body)));
  });
}

// Both ids come as arguments and no body is read. The reply holds the resulting dossier, so its
// entityId names the dossier and not the session that was exported.
HttpReply handle_research_session_export(const HttpRequest& request, const Origin& origin, std::string workspace_id,
                                         std::string session_id) {
  auto id = begin_authorized_route(request, origin);
  if (!id) return std::move(id.error());
  return research_reply(
      origin, "dossier",
      research::export_extension_research_session_to_dossier(Database(kDefaultDatabase), workspace_id, session_id));
}

}  // namespace vessa::extension_bridge
