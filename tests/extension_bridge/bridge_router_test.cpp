// The router's exact path rules, CORS, pairing and its checks, ping and the status command.
#include <sys/stat.h>

#include "core/files.hpp"
#include "extension_bridge/replies.hpp"
#include "extension_bridge/status.hpp"
#include "extension_bridge/bridge_fixture.hpp"

namespace vessa::testing {
namespace {
namespace bridge = extension_bridge;

// A row that gets 400 proves the path was routed, and a 404 proves it was not, so the whole table
// runs without pairing an extension first.
TEST_F(BridgeTest, RoutesMatchExactPathsAndMethods) {
  // Routed requests without headers meet their check (400); unmatched ones get 404 "not found".
  struct Case {
    const char* method;
    const char* path;
    long status;
    // Null means the body is not compared. The HEAD row needs this, because HTTP sends no body in
    // answer to HEAD.
    const char* message;
  };
  // The near misses show the limits of each pattern. An empty id, as in "//scan", is not routed,
  // while "a/b" passes as one id with a slash inside it. A trailing slash or different letter case
  // breaks a match, but a query such as "?x=1" takes no part in matching. A PATCH path ending in
  // "/scan" still reaches a route, although scanning itself is a POST.
  const Case cases[] = {
      {"GET", "/api/ping/", 404, "not found"},
      {"GET", "/API/PING", 404, "not found"},
      {"HEAD", "/api/ping", 404, nullptr},
      {"PUT", "/api/clip", 404, "not found"},
      {"GET", "/api/clip", 404, "not found"},
      {"POST", "/api/workspaces//scan", 404, "not found"},
      {"PATCH", "/api/workspaces/", 404, "not found"},
      {"GET", "/api/workspaces/w/activate", 404, "not found"},
      {"POST", "/api/workspaces/active", 404, "not found"},
      {"POST", "/api/workspaces/w/graph-edge/", 404, "not found"},
      {"POST", "/api/workspaces/w/research-session//export-dossier", 404, "not found"},
      {"POST", "/api/clip", 400, "missing X-Extension-Id"},
      {"POST", "/api/clip?x=1", 400, "missing X-Extension-Id"},
      {"POST", "/api/workspaces/a/b/scan", 400, "missing X-Extension-Id"},
      {"PATCH", "/api/workspaces/abc/scan", 400, "missing X-Extension-Id"},
      {"POST", "/api/workspaces/w/research-session/s/export-dossier", 400, "missing X-Extension-Id"},
      {"POST", "/api/workspaces/w/research-session", 400, "missing X-Extension-Id"},
      {"POST", "/api/workspaces/w/graph-edge", 400, "missing X-Extension-Id"},
      {"POST", "/api/notes/export-packet", 400, "missing X-Extension-Id"},
  };
  for (const auto& c : cases) {
    // Wrapping "POST" in std::string makes this compare the characters. Two plain char pointers
    // would compare addresses.
    Reply reply = call(c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (c.message) {
      // The body is compared as text, so an extra field or another key order fails as well as a
      // wrong message.
      EXPECT_EQ(reply.body, core::Json({{"message", c.message}, {"ok", false}}).dump()) << c.method << " " << c.path;
    }
  }
  // Ping answers 200 without extension headers, so a match here cannot show up as a 400 the way it
  // does in the table.
  Reply ping = call("GET", "/api/ping?x=1");
  EXPECT_EQ(ping.status, 200);
  EXPECT_TRUE(ping.json["alive"].get<bool>());
}

// Seven origins, two methods and three paths give 42 requests, so the headers are checked on
// successes, refusals and preflights alike.
TEST_F(BridgeTest, CorsHeadersOnEveryReplyAndOriginEchoedOnlyForKnownPrefixes) {
  struct Case {
    const char* origin;
    bool echoed;
  };
  // The match is a case-sensitive prefix that includes the colon before the port. The loopback
  // origin that ends in its colon is therefore echoed even with no port, while localhost without a
  // colon is not. A known prefix further along in the string does not count.
  const Case cases[] = {{"http://localhost:5173", true},     {"chrome-extension://abcdef", true},
                        {"http://127.0.0.1:", true},          {"http://localhost", false},
                        {"https://127.0.0.1:1", false},       {"HTTP://localhost:1", false},
                        {"http://evil.example/http://localhost:1", false}};
  for (const auto& c : cases) {
    for (const char* method : {"OPTIONS", "GET"}) {
      for (const char* path : {"/anything", "/api/ping", "/api/radar"}) {
        Reply reply = call(method, path, "", {{"Origin", c.origin}});
        // OPTIONS gets 204 whatever the path, even one that has no route. For GET, the unrouted
        // path gives 404, ping gives 200, and radar gives 400 because the request has neither
        // extension headers nor a url.
        const long expected = std::string(method) == "OPTIONS" ? 204 : std::string(path) == "/anything" ? 404
                              : std::string(path) == "/api/ping"                                   ? 200
                                                                                                   : 400;
        EXPECT_EQ(reply.status, expected) << method << path;
        EXPECT_EQ(reply.raw.header("content-type").value_or(""), "application/json");
        EXPECT_EQ(reply.raw.header("access-control-allow-headers").value_or(""),
                  "Content-Type, X-Extension-Id, X-Local-Token");
        EXPECT_EQ(reply.raw.header("access-control-allow-methods").value_or(""), "GET, POST, OPTIONS");
        // Comparing optionals makes nullopt mean that the header must be absent; a header sent
        // with an empty value would fail.
        EXPECT_EQ(reply.raw.header("access-control-allow-origin"),
                  c.echoed ? std::optional<std::string>(c.origin) : std::nullopt)
            << c.origin;
        if (expected == 204) { EXPECT_EQ(reply.body, ""); }
      }
    }
  }
}

// The steps build on each other: the first token must be fetched before ext-a is paired again, and
// the rejected requests must come before the accepted one for the state to go from "warning" back
// to "ready".
TEST_F(BridgeTest, PairingFileIsOwnerOnlyAndRepairingReplacesTheToken) {
  auto listed = command("list_authorized_extensions", core::Json::object());
  ASSERT_TRUE(listed.first);
  EXPECT_EQ(listed.second, core::Json::array());

  // U+3000 is the ideographic space, so the blank check has to know more than ASCII whitespace.
  auto blank = command("authorize_extension", {{"extensionId", " \u3000\t"}});
  EXPECT_FALSE(blank.first);
  EXPECT_EQ(blank.second, "extension_id is required");

  auto first = command("authorize_extension", {{"extensionId", "  ext-a  "}});
  ASSERT_TRUE(first.first) << first.second;
  // The id is stored trimmed, which is why the later request with plain "ext-a" matches it.
  EXPECT_EQ(first.second["extensionId"], "ext-a");
  // Of the 30 characters, 4 are the "ext_" prefix and 26 are the part that differs between
  // pairings.
  EXPECT_EQ(first.second["token"].get<std::string>().size(), 30u);
  EXPECT_TRUE(first.second["token"].get<std::string>().starts_with("ext_"));
  EXPECT_TRUE(first.second["lastSeenAt"].is_null());
  ASSERT_TRUE(command("authorize_extension", {{"extensionId", "ext-b"}}).first);
  auto again = command("authorize_extension", {{"extensionId", "ext-a"}});
  ASSERT_TRUE(again.first);
  EXPECT_NE(again.second["token"], first.second["token"]);

  const auto file = data_root() / "extension-bridge.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto text = core::files::read_file(file);
  ASSERT_TRUE(text);
  // Starting the search at the last character tests that character alone, so line breaks inside
  // the file are allowed.
  EXPECT_EQ(text->find('\n', text->size() - 1), std::string::npos) << "no final line break";
  auto stored = core::Json::parse(*text);
  ASSERT_EQ(stored["authorizedExtensions"].size(), 2u);
  // Pairing ext-a again drops its old entry and appends the new one, so the order goes from a, b
  // to b, a and the count stays at 2.
  EXPECT_EQ(stored["authorizedExtensions"][0]["extensionId"], "ext-b");
  EXPECT_EQ(stored["authorizedExtensions"][1]["token"], again.second["token"]);

  const auto old_token = first.second["token"].get<std::string>();
  const auto new_token = again.second["token"].get<std::string>();
  // This variant shows that tokens are compared with their case. It relies on the token holding at
  // least one upper-case letter, since otherwise it would equal the real token and be accepted.
  std::string lower = new_token;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The pairs cover a replaced token, a changed case in the token or the id, and a valid token
  // sent under another id. Keep ext-x last, because the runtime state checked below holds the id
  // of the latest rejection.
  for (const auto& [id, token] : std::vector<std::pair<std::string, std::string>>{
           {"ext-a", old_token}, {"ext-a", lower}, {"EXT-A", new_token}, {"ext-a", ""}, {"ext-x", new_token}}) {
    Reply reply = post("/api/clip", core::Json::object(), {{"X-Extension-Id", id}, {"X-Local-Token", token}});
    EXPECT_EQ(reply.status, 401) << id << " " << token;
    EXPECT_EQ(reply.text("message"), "extension is not authorized");
  }
  auto state = bridge::runtime_state();
  EXPECT_EQ(state.bridge_state, "warning");
  EXPECT_EQ(state.last_unauthorized_extension_id, "ext-x");
  Reply good = post("/api/clip", core::Json::object(), {{"X-Extension-Id", "ext-a"}, {"X-Local-Token", new_token}});
  EXPECT_EQ(good.status, 200) << good.body;
  // One accepted request is enough to clear the warning left by the rejections.
  EXPECT_EQ(bridge::runtime_state().bridge_state, "ready");

  bridge::record_unauthorized_extension(" \t ");
  state = bridge::runtime_state();
  EXPECT_EQ(state.bridge_state, "warning");
  // A blank id is recorded as no id, while the time of the attempt is still kept.
  EXPECT_EQ(state.last_unauthorized_extension_id, std::nullopt);
  EXPECT_TRUE(state.last_unauthorized_at.has_value());
}

TEST_F(BridgeTest, BrokenPairingFileFailsTheCommandsAndRejectsCheckedRoutes) {
  std::filesystem::create_directories(data_root());
  // Each text breaks the file in its own way: an entry without a token, no list at all, JSON that
  // ends early, and an object with an unrelated key. One bad entry makes the whole file
  // unreadable.
  for (const char* text : {R"({"authorizedExtensions":[{"extensionId":"e","authorizedAt":"t"}]})", "{}", "[", "{\"a\":1}"}) {
    write_text(data_root() / "extension-bridge.json", text);
    auto listed = command("list_authorized_extensions", core::Json::object());
    EXPECT_FALSE(listed.first) << text;
    // Pairing fails too and does not start a new list over a file it could not read.
    EXPECT_FALSE(command("authorize_extension", {{"extensionId", "e"}}).first) << text;
    Reply reply = post("/api/clip", core::Json::object(), {{"X-Extension-Id", "e"}, {"X-Local-Token", "t"}});
    // Checked routes turn the read error into an ordinary 401, so the caller cannot tell a broken
    // file from a missing pairing.
    EXPECT_EQ(reply.status, 401) << text;
    EXPECT_EQ(reply.text("message"), "extension is not authorized");
    // The status includes the list of pairings, so it fails as a whole when that list cannot be
    // read.
    EXPECT_FALSE(bridge::desktop_extension_bridge_status(std::nullopt)) << text;
  }
  write_text(data_root() / "extension-bridge.json",
             R"({"authorizedExtensions":[{"extensionId":"e","token":"t","authorizedAt":"then","extra":1}]})");
  auto listed = command("list_authorized_extensions", core::Json::object());
  ASSERT_TRUE(listed.first) << listed.second;
  EXPECT_TRUE(listed.second[0]["lastSeenAt"].is_null());
  // The four fields are extensionId, token, authorizedAt and lastSeenAt. The missing lastSeenAt
  // comes back as null, and the unknown "extra" is tolerated but not returned.
  EXPECT_EQ(listed.second[0].size(), 4u);
}

TEST_F(BridgeTest, PingAuthorisesOnlyTheRightTokenAndNeverRejects) {
  Reply bare = call("GET", "/api/ping");
  EXPECT_EQ(bare.status, 200);
  // OrderedJson keeps the fields as listed, so comparing the dumped text also fixes their order on
  // the wire.
  EXPECT_EQ(bare.body, core::OrderedJson({{"alive", true}, {"authorized", false}, {"token", nullptr}, {"queueDepth", 0},
                                          {"endpoint", base()}})
                           .dump());

  auto headers = pair("ext-p");
  Reply wrong = call("GET", "/api/ping", "", {{"X-Extension-Id", "ext-p"}, {"X-Local-Token", "ext_wrong"}});
  EXPECT_FALSE(wrong.json["authorized"].get<bool>());
  EXPECT_TRUE(wrong.json["token"].is_null());
  // A bad token on ping leaves the state alone, unlike a rejection on a checked route, which sets
  // it to "warning".
  EXPECT_EQ(bridge::runtime_state().bridge_state, "ready");
  auto seen = bridge::find_authorized_extension("ext-p");
  // The outer test is for the lookup having worked, the inner one for an entry having been found.
  ASSERT_TRUE(seen && *seen);
  EXPECT_FALSE((*seen)->last_seen_at.has_value()) << "a wrong token refreshed last-seen";

  Reply right = call("GET", "/api/ping", "", headers);
  EXPECT_TRUE(right.json["authorized"].get<bool>());
  // headers holds the id first and the token second, so index 1 is the token that an authorised
  // ping hands back.
  EXPECT_EQ(right.json["token"], headers[1].second);
  seen = bridge::find_authorized_extension("ext-p");
  EXPECT_TRUE((*seen)->last_seen_at.has_value());
  auto state = bridge::runtime_state();
  EXPECT_EQ(state.bridge_message, "bridge server is receiving extension traffic");
  EXPECT_TRUE(state.last_request_at.has_value());
}

// Environment variables belong to the whole process, so the test unsets them at the end to keep
// them from reaching later tests. The checks use EXPECT, which carries on after a failure, so that
// cleanup is still reached.
TEST_F(BridgeTest, DevelopmentPairingPassesOnlyWhenConfigured) {
  const std::vector<std::pair<std::string, std::string>> dev = {{"X-Extension-Id", "dev-ext"},
                                                                {"X-Local-Token", "dev-token"}};
  EXPECT_EQ(post("/api/clip", core::Json::object(), dev).status, 401);
  ::setenv("VESSA_EXTENSION_DEV_ID", "dev-ext", 1);
  ::setenv("VESSA_EXTENSION_DEV_TOKEN", "dev-token", 1);
  // The same headers were refused a moment ago by the same running bridge, so the variables take
  // effect without a restart.
  EXPECT_EQ(post("/api/clip", core::Json::object(), dev).status, 200);
  EXPECT_EQ(call("GET", "/api/ping", "", dev).json["token"], "dev-token");
  ::setenv("VESSA_EXTENSION_DEV_TOKEN", "", 1);
  EXPECT_EQ(post("/api/clip", {{"note", "x"}}, {{"X-Extension-Id", "dev-ext"}, {"X-Local-Token", ""}}).status, 401);
  ::unsetenv("VESSA_EXTENSION_DEV_ID");
  ::unsetenv("VESSA_EXTENSION_DEV_TOKEN");
}

TEST_F(BridgeTest, StatusCommandReportsQueuePairingsAndRuntimeState) {
  TempDir other;
  // Neither the "sub" folder nor the database exists yet; asking for the status has to create
  // both.
  const auto fresh = other / "sub" / "new.sqlite";
  auto status = command("desktop_extension_bridge_status", {{"dbPath", fresh.string()}});
  ASSERT_TRUE(status.first) << status.second;
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(status.second["clipQueueDepth"], 0);
  EXPECT_EQ(status.second["endpoint"], base());

  auto headers = pair("ext-s");
  post("/api/clip", {{"selectedText", "a"}}, headers);
  post("/api/clip", {{"selectedText", "b"}}, headers);
  call("GET", "/api/ping");
  // Without dbPath the command reads the same database that the bridge writes to, so the two clips
  // posted above show up in the count.
  status = command("desktop_extension_bridge_status", core::Json::object());
  ASSERT_TRUE(status.first) << status.second;
  std::vector<std::string> keys;
  auto ordered = core::OrderedJson::parse(status.second.dump());
  // core::Json sorts its keys, so the command's result cannot show the field order. The direct
  // call returns an ordered value whose keys can be checked in sequence.
  auto direct = bridge::desktop_extension_bridge_status(std::nullopt);
  ASSERT_TRUE(direct);
  for (auto it = direct->begin(); it != direct->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "clipQueueDepth", "authorizedExtensions", "bridgeState",
                                            "bridgeMessage", "lastRequestAt", "lastUnauthorizedAt",
                                            "lastUnauthorizedExtensionId"}));
  EXPECT_EQ(status.second["clipQueueDepth"], 2);
  EXPECT_EQ(status.second["authorizedExtensions"][0]["extensionId"], "ext-s");
  EXPECT_EQ(status.second["bridgeState"], "ready");
  EXPECT_EQ(status.second["bridgeMessage"], "bridge server is receiving extension traffic");
  // Ping and the status command must agree on the queue depth.
  EXPECT_EQ(call("GET", "/api/ping").json["queueDepth"], 2);
}

}  // namespace
}  // namespace vessa::testing
