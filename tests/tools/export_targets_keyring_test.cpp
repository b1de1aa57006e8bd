// The note-target commands through vessa-invoke, with the credentials in a private keyring and the
// settings pointing at recording loopback fakes of the services.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "desktop_shell/note_export/target_fakes.hpp"
#include "platform/credentials.hpp"

namespace fs = std::filesystem;
using vessa::core::Json;

// Runs the note-export commands as separate vessa-invoke processes and checks both their printed
// JSON and the requests that reach a loopback fake. SetUp clears the four keyring items, then
// loads the shell state, adds settings for four targets and saves it back, so a test starts with
// credentials already stored. A test scripts the fake's answers first, invokes commands, then
// reads the recorded requests. The processes share nothing but the home folder, the keyring and
// the fake's address.
class ExportTargetsInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vessa-export-kr-XXXXXX";
    home_ = mkdtemp(pattern);
    clear_items();
    fake.on("GET /ping", [](const auto&, auto& res) { res.set_content("JoplinClipperServer", "text/plain"); });
    auto [code, out] = invoke({"desktop_load_shell_state"});
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and
    // cleans up.
    ASSERT_EQ(code, 0) << out;
    auto state = Json::parse(out);
    // Editing the loaded state rather than building a new one keeps the other preferences as the
    // program wrote them.
    auto& targets = state["preferences"]["noteExport"];
    targets["joplin"] = {{"enabled", true}, {"baseUrl", fake.base()}, {"token", "jt"}, {"parentId", ""}, {"tagPrefix", ""}};
    targets["notion"] = {{"enabled", true}, {"token", "nt"}, {"parentPageId", "parent"}};
    targets["flomo"] = {{"enabled", true}, {"webhookUrl", fake.base() + "/flomo"}};
    targets["feishu"] = {{"enabled", true}, {"webhookUrl", fake.base() + "/feishu"}};
    auto [saved, message] = invoke({"desktop_save_shell_state", Json{{"state", state}}.dump()});
    ASSERT_EQ(saved, 0) << message;
  }
  void TearDown() override {
    clear_items();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // The items live in the secret store and not under home_, so deleting the folder would leave
  // them for the next test. Removal has to succeed for an absent item too, as on the first SetUp
  // in an empty keyring.
  void clear_items() {
    auto store = vessa::platform::make_secret_service_store();
    for (const char* item : {"joplin.token", "notion.token", "flomo.webhookUrl", "feishu.webhookUrl"})
      ASSERT_TRUE(store->remove(item));
  }
  // Returns the exit code and stdout. ASSERT macros need a void function, so a process that could
  // not run is reported with EXPECT and an exit code of -1.
  std::pair<int, std::string> invoke(std::vector<std::string> args) {
    args.insert(args.begin(), VESSA_BINARY_DIR "/vessa-invoke");
    vessa::core::process::Options options;
    // Notion's address comes from the environment; the saved settings carry the other three.
    options.set_env = {{"HOME", home_.string()}, {"VESSA_NOTION_BASE_URL", fake.base() + "/v1"}};
    options.timeout = std::chrono::milliseconds(60000);
    auto output = vessa::core::process::run(args, options);
    EXPECT_TRUE(output);
    if (!output) return {-1, ""};
    // Trailing newlines go, so tests can compare the answer as exact text.
    std::string out = output->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {output->exit_code, out};
  }
  vessa::testing::NoteServiceFake fake;
  fs::path home_;
};

// The feishu 404 still ends with exit code 0: a refusal by the service is reported in the answer's
// ok and message. The " notion " case shows that spaces around a target name are accepted.
TEST_F(ExportTargetsInvoke, TestSendsReachEveryServiceWithItsRequest) {
  fake.answer("POST /flomo", 200, "{}");
  fake.answer("POST /feishu", 404, "");
  fake.answer("POST /v1/pages", 200, R"({"id":"p1"})");
  fake.answer("POST /notes", 200, R"({"id":"n1"})");
  fake.answer("GET /search", 200, R"({"items":[]})");
  fake.answer("POST /tags", 200, R"({"id":"t1"})");
  fake.answer("POST /tags/t1/notes", 200, "{}");
  struct Case {
    const char* target;
    bool ok;
    const char* message;
  } cases[] = {{"flomo", true, "测试发送完成，请到目标侧确认是否已收到。"},
               {"feishu", false, "feishu webhook failed: HTTP 404 Not Found"},
               {" notion ", true, "测试发送完成，请到目标侧确认是否已收到。"},
               {"joplin", true, "测试发送完成，请到目标侧确认是否已收到。"}};
  for (const auto& c : cases) {
    auto [code, out] = invoke({"desktop_send_note_target_test", Json{{"target", c.target}}.dump()});
    ASSERT_EQ(code, 0) << out;
    auto result = Json::parse(out);
    EXPECT_EQ(result["ok"], c.ok) << c.target;
    EXPECT_EQ(result["message"], c.message) << c.target;
  }
  auto seen = fake.requests();
  // Returns the first request with that line; a missing one adds a failure and yields an empty
  // request.
  auto find = [&](const std::string& line) {
    for (const auto& r : seen)
      if (r.line() == line) return r;
    ADD_FAILURE() << "no request " << line;
    return vessa::testing::SeenRequest{};
  };
  // 23 is the length of the expected heading, so the text after it is left unchecked.
  EXPECT_EQ(Json::parse(find("POST /flomo").body)["content"].get<std::string>().substr(0, 23), "# vessamark Export Test");
  EXPECT_EQ(find("POST /v1/pages").headers["Authorization"], "Bearer nt");
  EXPECT_EQ(find("POST /notes").query.find("token")->second, "jt");
  EXPECT_EQ(Json::parse(find("POST /notes").body)["title"], "vessamark Export Test \u00b7 joplin");
}

TEST_F(ExportTargetsInvoke, HealthAndListsAnswerAsTheServicesSay) {
  fake.answer("GET /v1/users/me", 401, R"({"message":" bad token"})");
  // The second result has a numeric id and no properties, and the expected list leaves it out.
  fake.answer("POST /v1/search", 200, R"({"results":[{"id":"p","url":"u","properties":{"title":{"title":[{"plain_text":"Page"}]}}},{"id":2}]})");
  fake.answer("GET /folders", 200, R"([{"id":"f","title":"Inbox"}])");
  auto [h, health] = invoke({"desktop_check_note_target_health", R"({"target":"notion"})"});
  ASSERT_EQ(h, 0) << health;
  EXPECT_EQ(Json::parse(health)["message"], "Notion token 无效或已过期。 bad token");
  auto [f, flomo] = invoke({"desktop_check_note_target_health", R"({"target":"flomo"})"});
  EXPECT_EQ(Json::parse(flomo)["detail"], fake.base() + "/flomo");
  auto [p, pages] = invoke({"desktop_list_notion_pages"});
  // The scripted page has no edit time, which comes out as null rather than as a missing key.
  EXPECT_EQ(pages, R"([{"id":"p","title":"Page","url":"u","lastEditedAt":null}])");
  auto [n, books] = invoke({"desktop_list_joplin_notebooks"});
  EXPECT_EQ(books, R"([{"id":"f","title":"Inbox","parentId":null,"path":"Inbox","depth":0}])");
  auto search = fake.requests();
  for (const auto& r : search) {
    if (r.line() == "POST /v1/search") {
      EXPECT_EQ(r.body, R"({"filter":{"property":"object","value":"page"},"page_size":20,"sort":{"direction":"descending","timestamp":"last_edited_time"}})");
    }
  }
}

TEST_F(ExportTargetsInvoke, ExportsCarryNoCredentialAndRestoreKeepsTheStoredOnes) {
  auto [code, out] = invoke({"desktop_export_markdown", Json{{"exportPath", (home_ / "out").string()}}.dump()});
  ASSERT_EQ(code, 0) << out;
  const fs::path folder = Json::parse(out)["path"].get<std::string>();
  for (const char* file : {"manifest.json", "snapshots/export-bundle.json"}) {
    auto text = vessa::core::files::read_file(folder / file);
    ASSERT_TRUE(text) << file;
    // The two-letter tokens are searched with their JSON quotes, as the bare letters could occur
    // inside ordinary words.
    for (const std::string& secret : std::vector<std::string>{"\"jt\"", "\"nt\"", fake.base() + "/flomo", fake.base() + "/feishu"})
      EXPECT_EQ(text->find(secret), std::string::npos) << file << " holds " << secret;
  }
  auto [restored, answer] = invoke({"desktop_restore_markdown", Json{{"importPath", folder.string()}}.dump()});
  ASSERT_EQ(restored, 0) << answer;
  auto [loaded, state] = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(loaded, 0) << state;
  // The restored folder holds no credentials, so these values must be the ones SetUp stored.
  const auto targets = Json::parse(state)["preferences"]["noteExport"];
  EXPECT_EQ(targets["joplin"]["token"], "jt");
  EXPECT_EQ(targets["notion"]["token"], "nt");
  EXPECT_EQ(targets["flomo"]["webhookUrl"], fake.base() + "/flomo");
}
