// The outside note targets against a recording loopback fake: exact requests, answers and failure texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "desktop_shell/note_export/services.hpp"
#include "desktop_shell/note_export/target_fakes.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
using vessa::core::Json;
using vessa::testing::NoteServiceFake;
using vessa::testing::read_text;
using vessa::testing::TempDir;

namespace {
shell::DesktopNotePacketExportPayload packet() {
  shell::DesktopNotePacketExportPayload p;
  p.packet_kind = "clip";
  p.title = "Title";
  p.markdown = "# Head\n\n  line two  \n";
  p.source_url = "https://example.com/a";
  p.source_label = "Example";
  // The blank and padded tags check that tags are trimmed, sorted and dropped when empty.
  p.tags = {" b ", "a", ""};
  return p;
}
Json body_of(const vessa::testing::SeenRequest& r) { return Json::parse(r.body); }
}  // namespace

// Points every target at one fake and pads the settings with spaces and a trailing slash, so tests
// can tell which values are normalised before use and which are kept as typed.
class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Notion address is taken from the environment instead of the settings, so it must be set
    // before an export runs. TearDown removes it, or later tests in this process would call a
    // server that is gone.
    setenv("VESSA_NOTION_BASE_URL", (fake.base() + "/v1").c_str(), 1);
    settings.joplin = {true, fake.base() + "/", " tok en ", "", " vm "};
    settings.notion = {true, " secret ", " parent-1 "};
    settings.flomo = {true, " " + fake.base() + "/flomo "};
    settings.feishu = {true, fake.base() + "/feishu"};
    // Joplin's clipper identifies itself with this text on /ping. The line break checks that the
    // comparison tolerates trailing whitespace.
    fake.on("GET /ping", [](const auto&, auto& res) { res.set_content("JoplinClipperServer\n", "text/plain"); });
  }
  void TearDown() override { unsetenv("VESSA_NOTION_BASE_URL"); }
  NoteServiceFake fake;
  shell::DesktopNoteExportSettings settings;
  TempDir folder;
};

TEST_F(Targets, JoplinCreatesTheNoteTagsItAndRecordsIt) {
  fake.answer("POST /notes", 200, R"({"id":"note-1"})");
  fake.on("GET /search", [](const httplib::Request& req, httplib::Response& res) {
    // "vm/a" exists (once with a numeric id, then properly); "VM" in other case does not match "vm".
    if (req.get_param_value("query") == "vm/a")
      res.set_content(R"({"items":[{"id":7,"title":"vm/a"},{"id":"tag-a","title":"vm/a"}]})", "application/json");
    else
      res.set_content(R"({"items":[{"id":"x","title":"VM"}]})", "application/json");
  });
  int made = 0;
  // Numbers the created tags new-1, new-2 and so on. The counter is captured by reference and
  // lives in the test body, so no request may reach this route after the body ends.
  fake.on("POST /tags", [&made](const auto&, auto& res) { res.set_content(R"({"id":"new-)" + std::to_string(++made) + R"("})", "application/json"); });
  fake.on("POST /tags/tag-a/notes", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  for (const char* id : {"new-1", "new-2", "new-3"})
    fake.on(std::string("POST /tags/") + id + "/notes", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });

  // The trimmed prefix is a tag of its own and also stands before each of the others. The packet
  // kind joins the tags as "clip".
  EXPECT_EQ(ne::build_joplin_tag_titles(packet(), " vm "), (std::vector<std::string>{"vm", "vm/a", "vm/b", "vm/clip"}));
  EXPECT_EQ(ne::build_joplin_tag_titles(packet(), ""), (std::vector<std::string>{"a", "b", "clip"}));

  ASSERT_TRUE(ne::write_note_packet_joplin_export(folder.path(), packet(), settings));
  auto seen = fake.requests();
  std::vector<std::string> lines;
  for (const auto& r : seen) lines.push_back(r.line());
  // Four tag titles need four searches. Only "vm/a" is found, so it is linked directly; the other
  // three are created first and then linked. With the ping and the note that makes 13 requests,
  // and the note comes before the tags because linking needs its id.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /ping", "POST /notes", "GET /search", "POST /tags", "POST /tags/new-1/notes",
                                             "GET /search", "POST /tags/tag-a/notes", "GET /search", "POST /tags",
                                             "POST /tags/new-2/notes", "GET /search", "POST /tags", "POST /tags/new-3/notes"}));
  const auto& note = seen[1];
  // Only the outer spaces of the token are trimmed; the inner one survives.
  EXPECT_EQ(note.query.find("token")->second, "tok en");
  EXPECT_EQ(note.headers.at("Connection"), "close");
  // Compares the raw text, so key order and the untouched spacing of the Markdown count too.
  EXPECT_EQ(note.body,
            R"({"body":"---\npacketKind: clip\nsourceUrl: https://example.com/a\nsourceLabel: Example\ntags: vm, vm/a, vm/b, vm/clip\n---\n\n# Head\n\n  line two  \n","parent_id":null,"source_application":"vessamark-desktop","source_url":"https://example.com/a","title":"Title"})");
  EXPECT_EQ(seen[2].query.find("query")->second, "vm");
  EXPECT_EQ(seen[2].query.find("fields")->second, "id,title");
  // Index 4 is the first link request, and its body names the note while the tag is in the path.
  EXPECT_EQ(body_of(seen[4]), Json({{"id", "note-1"}}));
  // The record holds the address without its trailing slash and leaves the token out.
  EXPECT_EQ(read_text(folder / "joplin-note.json"),
            "{\n  \"baseUrl\": \"" + fake.base() + "\",\n  \"noteId\": \"note-1\",\n  \"packetKind\": \"clip\",\n  \"target\": \"joplin\",\n  \"title\": \"Title\"\n}");
  EXPECT_EQ(read_text(folder / "README.md"), "# vessamark -> Joplin\n\n- 标题：Title\n- Note ID：note-1\n- Base URL：" + fake.base() + "\n");

  // The configured address is probed once, without its slash, and never again among the loopback ports.
  int pings = 0;
  for (const auto& r : seen) pings += r.line() == "GET /ping";
  EXPECT_EQ(pings, 1);
}

TEST_F(Targets, JoplinFailuresAndNotebooks) {
  // Each case changes a copy of the settings and may replace the server's answer. The routes
  // persist from case to case, so a case that relies on an answer has to set it itself.
  struct Case {
    const char* what;
    std::function<void(shell::DesktopNoteExportSettings&)> change;
    std::function<void()> serve;
    std::string error;
  } cases[] = {
      {"off", [](auto& s) { s.joplin.enabled = false; }, [] {}, "Joplin 目标当前未启用，请先在桌面设置中打开 Joplin Clipper。"},
      {"no token", [](auto& s) { s.joplin.token = "  "; }, [] {}, "Joplin token 为空，请先在桌面设置中填写 Joplin Clipper Token。"},
      {"refused", [](auto&) {}, [this] { fake.answer("POST /notes", 403, "{}"); }, "Joplin note create failed: HTTP 403 Forbidden"},
      {"no id", [](auto&) {}, [this] { fake.answer("POST /notes", 200, R"({"id":5})"); }, "Joplin note create response missing id"},
  };
  for (const auto& c : cases) {
    auto s = settings;
    c.change(s);
    c.serve();
    auto written = ne::write_note_packet_joplin_export(folder.path(), packet(), s);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what;
    // All cases share one folder, so a record written by any failed export would be noticed here.
    EXPECT_FALSE(fs::exists(folder / "joplin-note.json")) << c.what;
  }

  // A parser's or transport's own text names the service it came from.
  fake.answer("POST /notes", 200, "<html>not json</html>");
  auto not_json = ne::write_note_packet_joplin_export(folder.path(), packet(), settings);
  ASSERT_FALSE(not_json);
  // Only the beginning is compared, since the parser's own message follows it.
  EXPECT_TRUE(not_json.error().starts_with("Joplin Clipper 的回答不是有效的 JSON：")) << not_json.error();

  // A folder whose id is not a string is dropped together with its children, so "Gone" never
  // appears. A folder without a title is kept as "Untitled", and its child gets the path
  // "Untitled/Leaf" at depth 1.
  fake.answer("GET /folders", 200,
              R"({"items":[{"id":"f1","title":"Top","children":[{"id":"f2","parent_id":"f1","title":"Sub"}]},)"
              R"({"id":3,"title":"Lost","children":[{"id":"f4","title":"Gone"}]},{"id":"f5","children":[{"id":"f6","title":"Leaf"}]}]})");
  auto books = ne::list_joplin_notebooks_internal(settings);
  ASSERT_TRUE(books) << books.error();
  std::vector<std::string> paths;
  for (const auto& b : *books) paths.push_back(b.path + "@" + std::to_string(b.depth));
  EXPECT_EQ(paths, (std::vector<std::string>{"Top@0", "Top/Sub@1", "Untitled@0", "Untitled/Leaf@1"}));
  // The parent's id is carried along, so the flat list can still be turned back into a tree.
  EXPECT_EQ((*books)[1].parent_id, "f1");
  fake.answer("GET /folders", 404, "");
  EXPECT_EQ(ne::list_joplin_notebooks_internal(settings).error(), "Joplin folders load failed: HTTP 404 Not Found");

  // Health is judged by reading /notes, not by the ping alone: further down the ping still
  // answers, yet a 401 here makes the check fail.
  fake.answer("GET /notes", 200, "[]");
  auto healthy = ne::check_joplin_target_health(settings);
  EXPECT_TRUE(healthy.ok && healthy.reachable);
  EXPECT_EQ(healthy.message, "Joplin Clipper 已联通。");
  EXPECT_EQ(healthy.detail, fake.base());
  fake.answer("GET /notes", 401, "");
  EXPECT_EQ(ne::check_joplin_target_health(settings).message, "Joplin Clipper 校验失败：HTTP 401 Unauthorized");
}

TEST_F(Targets, NotionPageCreateSearchAndHealth) {
  fake.answer("POST /v1/pages", 200, R"({"id":"page-9"})");
  auto p = packet();
  // The page title sent to Notion is cut to 180 characters, while the local record below keeps all
  // 200.
  p.title = std::string(200, 't');
  p.markdown.clear();
  for (int i = 1; i <= 25; ++i) p.markdown += "line " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(ne::write_note_packet_notion_export(folder.path(), p, settings));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The token and the parent id are trimmed for the request, but the local record keeps the parent
  // id as it was typed, spaces included.
  EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].headers.at("Notion-Version"), "2026-03-11");
  auto body = body_of(seen[0]);
  EXPECT_EQ(body["children"].size(), 20u);
  EXPECT_EQ(body["children"][19]["paragraph"]["rich_text"][0]["text"]["content"], "line 20");
  EXPECT_EQ(body["parent"], Json({{"page_id", "parent-1"}, {"type", "page_id"}}));
  EXPECT_EQ(body["properties"]["title"]["title"][0]["text"]["content"], std::string(180, 't'));
  auto record = Json::parse(read_text(folder / "notion-page.json"));
  EXPECT_EQ(record["title"], std::string(200, 't'));
  EXPECT_EQ(record["parentPageId"], " parent-1 ");

  // A 401 gets a fixed text, whatever the body says. A 404 appends the service's message. The 500
  // body is not JSON, so no message can be read and the expected text ends in a space.
  struct Case {
    int status;
    std::string body, error;
  } refusals[] = {
      {401, "{}", "Notion token 无效或已过期。"},
      {404, R"({"message":"gone"})", "Notion parent page 不存在，或当前 integration 无法访问该 page。gone"},
      {500, "oops", "Notion page create 失败：HTTP 500 Internal Server Error "},
  };
  for (const auto& r : refusals) {
    fake.answer("POST /v1/pages", r.status, r.body);
    EXPECT_EQ(ne::write_note_packet_notion_export(folder.path(), packet(), settings).error(), r.error);
  }
  // A success status is not enough: without an id there is no page to record, so the export fails.
  fake.answer("POST /v1/pages", 200, "{}");
  EXPECT_EQ(ne::write_note_packet_notion_export(folder.path(), packet(), settings).error(), "Notion page create response missing id");

  auto page = [](const char* json) { return ne::notion_page_record(Json::parse(json)); };
  // An id that is not a string gives no record at all, whereas a blank title is only replaced by a
  // default. A title with visible text keeps its spaces.
  EXPECT_FALSE(page(R"({"id":1})"));
  EXPECT_EQ(page(R"({"id":"a","properties":{"title":{"title":[{"plain_text":"  "}]}}})")->title, "Untitled Page");
  auto full = page(R"({"id":"a","url":"u","last_edited_time":"t","properties":{"title":{"title":[{"plain_text":" T "}]}}})");
  EXPECT_EQ(full->title, " T ");
  EXPECT_EQ(full->url, "u");

  fake.answer("GET /v1/users/me", 200, "{}");
  auto health = ne::check_notion_target_health(settings);
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.message, "Notion API 已联通。");
  // The detail shows the parent id untrimmed, as the settings hold it.
  EXPECT_EQ(health.detail, " parent-1 ");
  auto off = settings;
  // A parent id of spaces counts as empty, so the check reports it although the token is present.
  off.notion.parent_page_id = " ";
  EXPECT_EQ(ne::check_notion_target_health(off).message, "Notion Parent Page ID 为空。");
}

TEST_F(Targets, WebhooksPostTheirBodiesAndCountRefusals) {
  fake.answer("POST /flomo", 200, R"({"code":0})");
  fake.answer("POST /feishu", 200, R"({"code":0,"msg":"success"})");
  ASSERT_TRUE(ne::write_note_packet_flomo_export(folder.path(), packet(), settings));
  ASSERT_TRUE(ne::write_note_packet_feishu_export(folder.path(), packet(), settings));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // flomo gets the Markdown alone, while feishu gets the title and a blank line in front, as its
  // text message has no separate title.
  EXPECT_EQ(seen[0].body, R"({"content":"# Head\n\n  line two  \n"})");
  EXPECT_EQ(seen[1].body, R"({"content":{"text":"Title\n\n# Head\n\n  line two  \n"},"msg_type":"text"})");
  EXPECT_EQ(seen[1].headers.at("Connection"), "close");
  EXPECT_EQ(read_text(folder / "feishu-request.json"), "{\n  \"packetKind\": \"clip\",\n  \"target\": \"feishu\",\n  \"title\": \"Title\"\n}");
  // Both exports wrote to the same folder, and this README.md is that of the later one.
  EXPECT_EQ(read_text(folder / "README.md"), "# vessamark -> 飞书\n\n- 标题：Title\n");
  // Whoever holds a webhook address can post through it, so the record must have no webhook entry.
  EXPECT_EQ(read_text(folder / "flomo-request.json").find("webhook"), std::string::npos);

  fake.answer("POST /flomo", 404, "");
  EXPECT_EQ(ne::write_note_packet_flomo_export(folder.path(), packet(), settings).error(), "flomo webhook failed: HTTP 404 Not Found");
  // This service can refuse a message with HTTP 200, so a non-zero code in the body has to count
  // as a failure too.
  fake.answer("POST /feishu", 200, R"({"code":19001,"msg":"param invalid"})");
  auto refused = ne::write_note_packet_feishu_export(folder.path(), packet(), settings);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("feishu webhook failed: HTTP 200 OK, code 19001")) << refused.error();

  // The check parses the address and shows it in normalised form, with scheme and host in lower
  // case and a slash added. A blank address has no detail, a wrong scheme gets its own message,
  // and an address without a scheme passes on the parser's text.
  struct Health {
    std::string url;
    bool ok;
    std::string message;
    std::optional<std::string> detail;
  } checks[] = {
      {"  ", false, "flomo Webhook URL 为空。", std::nullopt},
      {" HTTPS://Flomoapp.com ", true, "flomo Webhook 已配置，可执行测试发送确认写入。", "https://flomoapp.com/"},
      {"ftp://x/y", false, "flomo Webhook URL 只支持 http / https。", "ftp://x/y"},
      {"flomoapp.com/hook", false, "relative URL without a base", "flomoapp.com/hook"},
  };
  for (const auto& c : checks) {
    auto s = settings;
    s.flomo.webhook_url = c.url;
    auto h = ne::check_flomo_target_health(s);
    EXPECT_EQ(h.ok, c.ok) << c.url;
    // Here reachable follows ok, because the address is judged by its form.
    EXPECT_EQ(h.reachable, c.ok) << c.url;
    EXPECT_EQ(h.message, c.message) << c.url;
    EXPECT_EQ(h.detail, c.detail) << c.url;
  }
  auto off = settings;
  off.feishu.enabled = false;
  EXPECT_EQ(ne::check_feishu_target_health(off).message, "飞书机器人 Webhook 当前未启用。");
  // A target that is switched off refuses the export with its own text, which differs from the one
  // the health check gives.
  EXPECT_EQ(ne::write_note_packet_feishu_export(folder.path(), packet(), off).error(),
            "飞书机器人目标当前未启用，请先在桌面设置中打开飞书机器人 Webhook。");
}

using TargetCommands = SettingsHome;

TEST_F(TargetCommands, TestAndHealthOfUnknownOrSwitchedOffTargets) {
  // The name is trimmed but matched with case: "Notion" is unknown, while " notion " below is
  // recognised. Both refusals come back as a normal result whose message explains them, not as an
  // error.
  auto unknown = ne::desktop_send_note_target_test(" Notion ");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->target, "Notion");
  EXPECT_EQ(unknown->message, "当前只支持测试发送到 Joplin / flomo / 飞书 / Notion。");
  auto off = ne::desktop_send_note_target_test(" notion ");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->message, "Notion API 当前未启用，请先在桌面设置中打开 Notion。");
  // The time is filled in even though the target was off.
  EXPECT_TRUE(off->sent_at);
  // Looks through the system's temp directory, because the command must remove its working folder
  // on the refused path as well.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("vessa-note-target-test-")) << entry.path();
  auto health = ne::desktop_check_note_target_health("other");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->message, "当前只支持检查 Joplin / flomo / 飞书 目标。");
  EXPECT_FALSE(health->reachable);
  // Unlike the two commands above, listing pages reports a switched-off target as an error, having
  // no result with a message to return.
  EXPECT_EQ(ne::desktop_list_notion_pages().error(), "Notion API 当前未启用。");
}
