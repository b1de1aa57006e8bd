// Workspace, research and note-export routes through the real bridge, over a real workspace folder.
#include "core/files.hpp"
#include "extension_bridge/bridge_fixture.hpp"
#include "viewpoint_store/domain/research/research_bridge.hpp"

namespace vessa::testing {
namespace {
using Headers = std::vector<std::pair<std::string, std::string>>;

// Walks the top level of the body in the order OrderedJson holds it, so comparing the result with
// a literal vector checks key order as well as presence: {"ok":true,"workspaces":[]} gives ok,
// workspaces, and the same two keys swapped would fail.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  auto parsed = core::OrderedJson::parse(body);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each test starts with a paired extension and two Markdown files on disk, but with no workspace
// registered. That lets a test look at the empty library first and call create_workspace() only
// when it needs one.
class WorkspaceRoutes : public BridgeTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since pair() and home_ below both belong to the base
    // fixture.
    BridgeTest::SetUp();
    // The paired headers are kept for the whole test and send() attaches them to its requests. The
    // refused-token checks go through call() with headers of their own instead.
    headers_ = pair("ext-ws");
    root_ = home_->path() / "notes";
    write_text(root_ / "alpha.md", "# Alpha\n\nThe lighthouse keeper's log.\n");
    write_text(root_ / "beta.md", "# Beta\n\nTides and storms.\n");
  }
  // Works on a copy of headers_, so repeated calls do not pile up Content-Type entries in the
  // shared list.
  Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto h = headers_;
    h.emplace_back("Content-Type", "application/json");
    return call(method, path, body, h);
  }
  // Registers root_ through the route and hands back the new id. The status check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value, so after a failure
  // the caller goes on with whatever id the reply held.
  std::string create_workspace() {
    Reply created = send("POST", "/api/workspaces", core::Json({{"name", "Notes"}, {"rootPath", root_.string()}}).dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return created.text("id");
  }
  Headers headers_;
  std::filesystem::path root_;
};

// Nothing is registered here, so the summaries have no workspace to report on. Whole bodies are
// compared as strings, which pins the key order and the choice of null, zero or an empty list for
// each field.
TEST_F(WorkspaceRoutes, EmptyLibraryAnswersNullsAndZeroes) {
  EXPECT_EQ(send("GET", "/api/workspaces").body, R"({"ok":true,"workspaces":[]})");
  EXPECT_EQ(send("GET", "/api/workspaces/active").body, R"({"ok":true,"workspace":null})");
  EXPECT_EQ(send("GET", "/api/workspaces/intelligence-summary").body,
            R"({"ok":true,"workspaceId":null,"inboxNewCount":0,"inboxTotalCount":0,"qaOpenCount":0,"qaErrorCount":0,)"
            R"("taskOpenCount":0,"taskTotalCount":0,"inbox":[],"qaIssues":[]})");
  EXPECT_EQ(send("GET", "/api/workspaces/active/research-summary").body,
            R"({"ok":true,"workspaceId":null,"workspaceName":null,"inboxNewCount":0,"qaOpenCount":0,"qaErrorCount":0,)"
            R"("taskOpenCount":0,"taskTotalCount":0,"recentDossiers":[],"graphHints":[]})");
  // The body is valid JSON in each of these requests, so the failure comes from the unknown id. An
  // unknown workspace is answered with 500 and a message, not with 404.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/workspaces/nope/activate"}, {"POST", "/api/workspaces/nope/scan"}, {"PATCH", "/api/workspaces/nope"}}) {
    Reply reply = send(method, path, "{}");
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_EQ(reply.text("message"), "workspace not found") << path;
  }
  struct Case {
    std::string body;
    long status;
  };
  // Separates two kinds of refusal: a body that is empty or lacks rootPath is a 400, while one
  // that has both fields but a blank name gets as far as the workspace code and comes back as 500.
  for (const auto& c : {Case{"", 400}, Case{R"({"name":"x"})", 400}, Case{R"({"name":" ","rootPath":"/tmp"})", 500}}) {
    Reply reply = send("POST", "/api/workspaces", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
  }
  EXPECT_EQ(send("POST", "/api/workspaces", R"({"name":" ","rootPath":"/tmp"})").text("message"), "workspace name is required");
  // Uses call() because send() would add the valid token. The extension id is the paired one, so
  // only the wrong token can cause the 401.
  EXPECT_EQ(call("GET", "/api/workspaces", "", {{"X-Extension-Id", "ext-ws"}, {"X-Local-Token", "bad"}}).status, 401);
}

// Follows one workspace through create, scan, rename and activate, then checks how new tasks move
// the counts in both summaries. The order matters: the later steps use the id from the first, and
// the research summary expects the new name.
TEST_F(WorkspaceRoutes, WorkspaceLifecycleAndSummaries) {
  const std::string id = create_workspace();
  // Stops the test on a bad id, because the id is built into the later paths.
  ASSERT_TRUE(id.starts_with("workspace_")) << id;
  Reply listed = send("GET", "/api/workspaces");
  EXPECT_EQ(keys_of(listed.body), (std::vector<std::string>{"ok", "workspaces"}));
  EXPECT_EQ(listed.json["workspaces"][0]["id"], id);
  // The new workspace is already the active one, although no activate call has been made yet.
  EXPECT_EQ(send("GET", "/api/workspaces/active").json["workspace"]["id"], id);

  // The body is deliberately not JSON: a 200 shows that the scan route does not reject it.
  Reply scanned = send("POST", "/api/workspaces/" + id + "/scan", "ignored");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  // The two files are alpha.md and beta.md from SetUp().
  EXPECT_EQ(scanned.json["indexed"], 2);
  // The scan answer is the bare result, without the ok field that the list and summary replies
  // carry.
  EXPECT_FALSE(scanned.json.contains("ok"));
  Reply renamed = send("PATCH", "/api/workspaces/" + id, R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["name"], "Renamed");
  EXPECT_EQ(send("POST", "/api/workspaces/" + id + "/activate").json["isActive"], true);

  // The scan's research sync may make tasks of its own: the new ones are counted on top.
  Reply before = send("GET", "/api/workspaces/intelligence-summary");
  // Both counts are taken after the scan and before the first task is posted, so the later checks
  // measure only the two tasks added here.
  const int open_before = before.json["taskOpenCount"], total_before = before.json["taskTotalCount"];
  // The body names another workspace on purpose, to show that the id in the path overrides it. Its
  // status, "doing", counts as open.
  Reply task = send("POST", "/api/workspaces/" + id + "/research-task",
                    R"({"title":"Check the tide tables","taskKind":"read","workspaceId":"elsewhere","status":"doing"})");
  ASSERT_EQ(task.status, 200) << task.body;
  EXPECT_EQ(keys_of(task.body), (std::vector<std::string>{"entityId", "ok", "task"}));
  EXPECT_EQ(task.json["task"]["workspaceId"], id) << "the path's workspace wins";
  EXPECT_EQ(task.json["entityId"], task.json["task"]["id"]);
  // A finished task raises the total but not the open count. With the "doing" task before it, open
  // grows by 1 and total by 2.
  send("POST", "/api/workspaces/" + id + "/research-task", R"({"title":"Done one","taskKind":"read","status":"done"})");

  Reply intel = send("GET", "/api/workspaces/intelligence-summary");
  ASSERT_EQ(intel.status, 200) << intel.body;
  // The summary keeps its fields in a fixed order that is not alphabetical, unlike the task reply
  // above with entityId, ok, task.
  EXPECT_EQ(keys_of(intel.body),
            (std::vector<std::string>{"ok", "workspaceId", "inboxNewCount", "inboxTotalCount", "qaOpenCount", "qaErrorCount",
                                      "taskOpenCount", "taskTotalCount", "inbox", "qaIssues"}));
  EXPECT_EQ(intel.json["workspaceId"], id);
  EXPECT_EQ(intel.json["taskOpenCount"], open_before + 1);
  EXPECT_EQ(intel.json["taskTotalCount"], total_before + 2);
  EXPECT_EQ(intel.json["inboxTotalCount"], intel.json["inbox"].size());
  Reply research = send("GET", "/api/workspaces/active/research-summary");
  ASSERT_EQ(research.status, 200) << research.body;
  EXPECT_EQ(research.json["workspaceName"], "Renamed");
  EXPECT_EQ(research.json["taskOpenCount"], open_before + 1);
  // The research summary shares the task counts with the intelligence summary but leaves out the
  // inbox list.
  EXPECT_FALSE(research.json.contains("inbox"));
}

// Runs the research routes as one chain: the session's entityId is needed to export a dossier, and
// the dossier's entityId is needed to add evidence. Each created record comes back beside ok and
// entityId, with the keys in alphabetical order.
TEST_F(WorkspaceRoutes, ResearchRoutesAnswerTheirRecordsInSortedKeys) {
  const std::string id = create_workspace();
  ASSERT_EQ(send("POST", "/api/workspaces/" + id + "/scan").status, 200);
  const std::string base = "/api/workspaces/" + id;

  Reply context = send("POST", base + "/page-context",
                       core::Json({{"snapshot", {{"url", "https://page.example/a"}, {"title", "A page"}, {"pageKind", "article"},
                                                 {"extractor", "test"}, {"extractedAt", "2026-01-01T00:00:00Z"}}},
                                   {"destination", "inbox"}})
                           .dump());
  ASSERT_EQ(context.status, 200) << context.body;
  EXPECT_EQ(keys_of(context.body), (std::vector<std::string>{"context", "entityId", "ok"}));
  auto inner = keys_of(context.json["context"].dump());
  EXPECT_TRUE(std::is_sorted(inner.begin(), inner.end())) << context.body;

  // relative_path is a Json value rather than a string so that a row can expect null and another
  // an empty string.
  struct Audio {
    core::Json body;
    std::string source_type, source_id, text;
    core::Json relative_path;
  };
  // The rows turn on whether url is present, not on what it holds. With a url the source type is
  // EXTENSION_PAGE_CONTEXT, even when the url is empty as in the third row. Without one it is
  // EXTENSION_SELECTION, the id becomes "extension-page" and the relative path is null.
  const std::vector<Audio> audio = {
      {{{"title", "t"}, {"text", "fallback"}, {"url", "https://u.example"}, {"selectedText", "   "}},
       "EXTENSION_PAGE_CONTEXT", "https://u.example", "fallback", "https://u.example"},
      {{{"title", "t"}, {"text", "plain"}, {"voice", nullptr}}, "EXTENSION_SELECTION", "extension-page", "plain", nullptr},
      {{{"title", "t"}, {"text", "x"}, {"selectedText", "  word  "}, {"sourceId", ""}, {"url", ""}},
       "EXTENSION_PAGE_CONTEXT", "", "  word  ", ""},
  };
  for (const auto& a : audio) {
    Reply track = send("POST", base + "/audio-track", a.body.dump());
    ASSERT_EQ(track.status, 200) << track.body;
    EXPECT_EQ(keys_of(track.body), (std::vector<std::string>{"entityId", "ok", "track"}));
    EXPECT_EQ(track.json["track"]["sourceType"], a.source_type) << a.body;
    EXPECT_EQ(track.json["track"]["sourceId"], a.source_id) << a.body;
    EXPECT_EQ(track.json["track"]["relativePath"], a.relative_path) << a.body;
  }
  EXPECT_EQ(send("POST", base + "/audio-track", R"({"text":"no title"})").status, 400);

  Reply session = send("POST", base + "/research-session",
                       R"({"title":"Storm week","items":[{"itemKind":"page","title":"A page","payload":{"url":"https://page.example/a"}}]})");
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(keys_of(session.body), (std::vector<std::string>{"entityId", "ok", "session"}));
  // The session id goes into the path and the body is again not JSON, so the export depends on the
  // path alone.
  Reply exported = send("POST", base + "/research-session/" + session.text("entityId") + "/export-dossier", "ignored");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(keys_of(exported.body), (std::vector<std::string>{"dossier", "entityId", "ok"}));
  // This entityId belongs to the dossier, not to the session it was exported from.
  const std::string dossier_id = exported.text("entityId");
  Reply missing = send("POST", base + "/research-session/ersession_none/export-dossier");
  EXPECT_EQ(missing.status, 500);

  Reply evidence = send("POST", base + "/dossier-evidence",
                        core::Json({{"dossierId", dossier_id}, {"url", "https://page.example/b"}, {"title", "B"},
                                    {"selectedText", "the storm surge"}})
                            .dump());
  ASSERT_EQ(evidence.status, 200) << evidence.body;
  // The evidence reply carries the updated dossier, so the selected text must already be in its
  // Markdown.
  EXPECT_NE(evidence.json["dossier"]["markdown"].get<std::string>().find("the storm surge"), std::string::npos);

  // Reads the nodes straight from the store, because the edge request needs the id of a node that
  // exists and no earlier reply in this test supplies one.
  auto nodes = viewpoint_store::domain::workspace_research::list_workspace_graph_nodes(viewpoint_store::Database(), id,
                                                                                       std::nullopt, 50);
  // Checks the result before looking inside it, and stops the test if the list is empty, since
  // front() on an empty list is undefined.
  ASSERT_TRUE(nodes && !nodes->empty());
  Reply edge = send("POST", base + "/graph-edge",
                    core::Json({{"targetNodeId", nodes->front().id}, {"url", "https://page.example/a"}, {"title", "A page"}}).dump());
  ASSERT_EQ(edge.status, 200) << edge.body;
  EXPECT_EQ(keys_of(edge.body), (std::vector<std::string>{"edge", "entityId", "ok"}));
  EXPECT_EQ(edge.json["entityId"], edge.json["edge"]["id"]);
  // A body cut off after the opening brace is a parse failure, hence 400 and not 500.
  EXPECT_EQ(send("POST", base + "/graph-edge", "{").status, 400);
}

// Points the export folder at a temporary directory by editing the stored shell state, then drives
// the packet routes and the library export against it.
TEST_F(WorkspaceRoutes, NotePacketsAndLibraryExportThroughTheRoutes) {
  auto loaded = command("desktop_load_shell_state", core::Json::object());
  ASSERT_TRUE(loaded.first) << loaded.second;
  const auto exports = home_->path() / "exports";
  std::filesystem::create_directories(exports);
  // Starts from the loaded state and changes one field, so the file written back is a complete
  // state and not a fragment.
  core::Json state = loaded.second;
  state["storage"]["exportPath"] = exports.string();
  // Has to be written before the first export request, which relies on the new exportPath.
  write_text(data_root() / "desktop-shell.json", state.dump());

  // The inner braces make tags a one-element array, ["sea"]. The key "extra" is not part of the
  // checks below; it shows that an additional field does not get the packet refused.
  const core::Json packet = {{"packetKind", "clip"}, {"title", "Harbour note"}, {"markdown", "# Harbour\n\nCalm today."},
                             {"tags", {"sea"}}, {"extra", 1}};
  // Both paths accept the same packet and answer alike. The second pass exports the same title
  // again and must succeed too.
  for (const char* path : {"/api/export-note-packet", "/api/notes/export-packet"}) {
    Reply reply = send("POST", path, packet.dump());
    ASSERT_EQ(reply.status, 200) << path << " " << reply.body;
    EXPECT_EQ(reply.json["ok"], true);
    EXPECT_EQ(reply.json["target"], "markdown-files");
    EXPECT_TRUE(std::filesystem::exists(reply.text("path"))) << reply.body;
  }
  struct Case {
    core::Json body;
    long status;
    std::string message;
  };
  // Each bad packet is a copy of the good one with a single change, so the status can be traced to
  // that field.
  core::Json no_title = packet;
  no_title.erase("title");
  core::Json blank_title = packet;
  blank_title["title"] = "   ";
  core::Json null_tags = packet;
  null_tags["tags"] = nullptr;
  // A missing title and a null tags value are 400; a title of spaces has the right type and is
  // refused later, with 500. An empty message in a row means the text is not compared.
  for (const auto& c : {Case{no_title, 400, ""}, Case{blank_title, 500, "note packet title is required"}, Case{null_tags, 400, ""}}) {
    Reply reply = send("POST", "/api/export-note-packet", c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (!c.message.empty()) { EXPECT_EQ(reply.text("message"), c.message); }
  }
  EXPECT_EQ(send("POST", "/api/export-note-packet", "").status, 400);

  struct Library {
    std::string body;
    long status;
    std::string target;
  };
  // An empty body and a null target both fall back to markdown-files, but a body that is the JSON
  // literal null is refused with 400, so "nothing sent" and "null sent" are not the same.
  for (const auto& c : {Library{"", 200, "markdown-files"}, Library{R"({"target":null})", 200, "markdown-files"},
                        Library{R"({"target":"obsidian-vault"})", 200, "obsidian-vault"}, Library{"null", 400, ""},
                        Library{"[", 400, ""}}) {
    Reply reply = send("POST", "/api/export-notes", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.text("target"), c.target);
      // A library export answers with a folder.
      EXPECT_TRUE(std::filesystem::is_directory(reply.text("path")));
    }
  }
  EXPECT_EQ(call("POST", "/api/export-notes", "", {{"X-Extension-Id", "ext-ws"}, {"X-Local-Token", "no"}}).status, 401);
}

}  // namespace
}  // namespace vessa::testing
