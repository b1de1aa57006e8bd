// Malformed, oversized and never-finished requests leave the bridge answering and the data unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "extension_bridge/bridge_fixture.hpp"

namespace vessa::testing {
namespace {

int connect_bridge() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(extension_bridge::bridge_port());
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads until the bridge closes; "" when it closes without an answer.
std::string exchange(const std::string& bytes) {
  int fd = connect_bridge();
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(BridgeTest, UnreadableRequestsAreAnsweredBeforeAnyHandler) {
  struct Case {
    std::string bytes;
    std::string status_line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line"},
      {"GET /api/ping HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line"},
      {"GET /api/ping HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed header field"},
      {"POST /api/clip HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid Content-Length"},
      {"POST /api/clip HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "invalid Content-Length"},
      {"POST /api/clip HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "request bodies must carry a Content-Length"},
      {"POST /api/clip HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "request body too large (limit 67108864 bytes)"},
      {"GET /api/ping HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "request head too large"},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.bytes.substr(0, 60) << " -> " << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"message\":\"" + c.message + "\",\"ok\":false}"), std::string::npos) << answer;
  }
  // A plain HTTP/1.0 request with its body is served.
  std::string ping = exchange("GET /api/ping HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200 OK\r\n")) << ping;
  EXPECT_NE(ping.find("Connection: close"), std::string::npos);
}

TEST_F(BridgeTest, AThousandBadRequestsLeaveTheBridgeAnsweringAndTheDatabaseUnchanged) {
  auto headers = pair();
  ASSERT_EQ(post("/api/clip", {{"selectedText", "before"}}, headers).status, 200);
  std::string head;
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";

  // Slow clients that never finish: connections held open with half a request.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_bridge();
    ASSERT_GE(fd, 0);
    std::string partial = "POST /api/article-capture HTTP/1.1\r\n" + head + "Content-Length: 500\r\n\r\n{\"url\":";
    if (i % 2) partial = "GET /api/pi";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const std::vector<std::string> bodies = {"{", "[1,2]", R"({"url":1})", R"({"selectedText":["x"]})",
                                           R"({"url":"u","url":"u"})", "\"text\"", "nul\x00l", "{}}"};
  int answered = 0;
  for (int i = 0; i < 700; ++i) {
    const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
    const char* path = i % 3 == 0 ? "/api/article-capture" : i % 3 == 1 ? "/api/paper-capture" : "/api/clip";
    if (i % 50 == 49) {
      // A body far over the limit, announced but never sent.
      std::string answer = exchange(std::string("POST ") + path + " HTTP/1.1\r\n" + head +
                                    "Content-Length: 900000000\r\n\r\n");
      answered += answer.starts_with("HTTP/1.1 400");
      continue;
    }
    std::string answer = exchange(std::string("POST ") + path + " HTTP/1.1\r\n" + head +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    answered += answer.starts_with("HTTP/1.1 400");
  }
  EXPECT_EQ(answered, 700);

  // With the slow clients still connected, a good request is answered at once.
  const auto start = std::chrono::steady_clock::now();
  Reply ping = call("GET", "/api/ping", "", headers);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ping.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(ping.json["queueDepth"], 1) << "no bad request stored anything";
  auto articles = command("list_local_articles", core::Json::object());
  EXPECT_EQ(articles.second.size(), 0u);
  auto papers = command("list_local_papers", core::Json::object());
  EXPECT_EQ(papers.second.size(), 0u);
  for (int fd : slow) ::close(fd);
}

TEST_F(BridgeTest, SilentClientsAreDroppedAfterTheIdleTimeout) {
  int fd = connect_bridge();
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /api/ping HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the bridge closes without an answer
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(n, 0);
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vessa::testing
