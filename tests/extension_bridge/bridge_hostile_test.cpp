// Pages and local senders that mean harm: deep markup, bytes that are not UTF-8, foreign Host names
// and token guessing leave the bridge serving and its records writable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "extension_bridge/bridge_fixture.hpp"
#include "extension_bridge/port_holder.hpp"
#include "extension_bridge/replies.hpp"

namespace vessa::testing {
namespace {

std::string port_text() { return std::to_string(extension_bridge::bridge_port()); }

TEST_F(BridgeTest, DeeplyNestedPagesAreCapturedWithEveryWord) {
  auto headers = pair();
  struct Case {
    const char* open;
    const char* close;
    int depth;
  };
  const Case cases[] = {{"<b>", "</b>", 20000}, {"<div>", "</div>", 50000}};
  for (const auto& c : cases) {
    std::string html;
    for (int i = 0; i < c.depth; ++i) html += std::string(c.open) + "w" + std::to_string(i) + " ";
    for (int i = 0; i < c.depth; ++i) html += c.close;
    Reply reply = post("/api/article-capture",
                       {{"url", "https://deep.example/" + std::to_string(c.depth)},
                        {"articleTitle", "Deep"},
                        {"mainContentHtmlBase64", core::base64_encode(html)}},
                       headers);
    ASSERT_EQ(reply.status, 200) << c.open << " " << reply.body;
  }
  // Both Markdown files hold the innermost word of their page.
  int files = 0, innermost = 0;
  for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path() / "articles")) {
    if (entry.path().extension() != ".md") continue;
    ++files;
    auto text = core::files::read_file(entry.path());
    ASSERT_TRUE(text);
    innermost += text->find("w19999") != std::string::npos && text->find("w0") != std::string::npos;
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(innermost, 2);
  EXPECT_EQ(call("GET", "/api/ping").status, 200) << "the bridge serves on";
}

TEST_F(BridgeTest, BytesThatAreNotUtf8InHeadersAndPathsNeverBreakAReply) {
  auto headers = pair();
  // A rejected id with such bytes: the status command still writes the record.
  std::string rejected = exchange("POST /api/clip HTTP/1.1\r\nHost: 127.0.0.1:" + port_text() +
                                      "\r\nX-Extension-Id: \xff\xfe-probe\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(rejected.starts_with("HTTP/1.1 401 ")) << rejected;
  auto status = command("desktop_extension_bridge_status", core::Json::object());
  ASSERT_TRUE(status.first) << status.second.dump();
  EXPECT_EQ(status.second["lastUnauthorizedExtensionId"], "\uFFFD\uFFFD-probe");
  EXPECT_EQ(status.second["bridgeState"], "warning");

  // A workspace id with such bytes, cut from the path into a stored record: the write answers 200
  // with the record (it answered 500 after storing the row).
  const std::string body = core::Json({{"snapshot", {{"url", "https://page.example/a"}, {"title", "A page"},
                                                     {"pageKind", "article"}, {"extractor", "test"},
                                                     {"extractedAt", "2026-01-01T00:00:00Z"}}},
                                       {"destination", "inbox"}})
                               .dump();
  std::string proof;
  for (const auto& [name, value] : headers) proof += name + ": " + value + "\r\n";
  std::string answer = exchange("POST /api/workspaces/w\xff/page-context HTTP/1.1\r\nHost: 127.0.0.1:" + port_text() +
                                    "\r\n" + proof + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  auto reply = core::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(reply["context"]["workspaceId"], "w\uFFFD") << reply.dump();
}

TEST_F(BridgeTest, OnlyTheBridgesOwnHostNamesAreServed) {
  struct Case {
    std::string host;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port_text(), "HTTP/1.1 200 OK"},
      {"LOCALHOST:" + port_text(), "HTTP/1.1 200 OK"},
      {"[::1]:" + port_text(), "HTTP/1.1 200 OK"},
      {"rebind.test:" + port_text(), "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1:1", "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1", "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1.rebind.test:" + port_text(), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    for (const char* request : {"GET /api/ping", "OPTIONS /api/ping", "POST /api/clip"}) {
      std::string answer = exchange(std::string(request) + " HTTP/1.1\r\nHost: " + c.host +
                                        "\r\nContent-Length: 2\r\n\r\n{}");
      std::string expected = c.status_line;
      if (c.status_line.ends_with("200 OK") && std::string_view(request).starts_with("OPTIONS")) expected = "HTTP/1.1 204 No Content";
      if (c.status_line.ends_with("200 OK") && std::string_view(request).starts_with("POST")) expected = "HTTP/1.1 400 Bad Request";
      EXPECT_TRUE(answer.starts_with(expected + "\r\n")) << request << " Host " << c.host << " -> " << answer;
    }
  }
  std::string refused = exchange("GET /api/ping HTTP/1.1\r\nHost: rebind.test:" + port_text() + "\r\n\r\n");
  EXPECT_EQ(refused.substr(refused.find("\r\n\r\n") + 4),
            R"({"message":"request Host is not this bridge's address","ok":false})");
}

TEST_F(BridgeTest, RepeatedTokenFailuresAreSlowedEvenInParallelAndAGoodTokenStillPasses) {
  auto good = pair("ext-guessed");
  auto other = pair("ext-other");
  auto bad = good;
  bad[1].second = "ext_WRONGWRONGWRONGWRONGWRONGWR";
  // The first answer opens the library; that cost is paid before anything is compared.
  EXPECT_EQ(call("GET", "/api/radar?url=x", "", other).status, 200);
  // Four failures are answered at once; the next ones wait 250 ms, 500 ms, 1 s ... each, in turn,
  // however many connections ask at the same time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guesses;
  std::vector<long> statuses(7);
  for (int i = 0; i < 7; ++i) {
    guesses.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = call("GET", "/api/radar?url=x", "", bad).status; });
  }
  for (auto& t : guesses) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (long status : statuses) EXPECT_EQ(status, 401);
  EXPECT_GE(took, std::chrono::milliseconds(250 + 500 + 1000));
  // The right token waits its 2 s turn too, then passes and clears the count. Meanwhile another
  // extension is served without waiting: before that turn, however loaded the machine (a 1 s
  // wall-clock bound was not).
  const auto good_turn = std::chrono::milliseconds(250 + 500 + 1000 + 2000);  // from the start
  std::chrono::steady_clock::time_point good_answered{};
  long good_status = 0;
  std::thread held([&] {
    good_status = call("GET", "/api/radar?url=x", "", good).status;
    good_answered = std::chrono::steady_clock::now();
  });
  EXPECT_EQ(call("GET", "/api/radar?url=x", "", other).status, 200);
  const auto other_answered = std::chrono::steady_clock::now() - start;
  held.join();
  EXPECT_EQ(good_status, 200);
  EXPECT_GE(good_answered - start, good_turn);
  EXPECT_LT(other_answered, good_turn);
  EXPECT_EQ(call("GET", "/api/radar?url=x", "", bad).status, 401);
}

}  // namespace
}  // namespace vessa::testing

namespace vessa::testing {
namespace {

TEST_F(BridgeTest, ATakenPortIsReportedWithTheProgramThatHoldsIt) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const std::string held = "port " + std::to_string(port) + " is held by " + comm + " (process " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(extension_bridge::describe_port_holder(port), held);

  // The status command shows it with the bind failure, for the window's extension screen.
  extension_bridge::set_runtime_state("error", "failed to bind extension bridge: Address already in use (os error 98)", held);
  auto status = command("desktop_extension_bridge_status", core::Json::object());
  extension_bridge::set_runtime_state("ready", "bridge server is listening for extension popup and content script traffic");
  ASSERT_TRUE(status.first) << status.second.dump();
  EXPECT_EQ(status.second["bridgeState"], "error");
  EXPECT_EQ(status.second["bridgeMessage"], "failed to bind extension bridge: Address already in use (os error 98); " + held);
  ::close(holder);
  EXPECT_EQ(extension_bridge::describe_port_holder(port), std::nullopt);
}

}  // namespace
}  // namespace vessa::testing
