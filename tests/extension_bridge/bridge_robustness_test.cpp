// Malformed, oversized, never-finished and hostile requests leave the bridge answering and the data
// unchanged; many connections at once are all answered.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "extension_bridge/bridge_fixture.hpp"
#include "extension_bridge/replies.hpp"

namespace vessa::testing {
namespace {

// The port is read at call time because the suite asks for port 0 and the number exists only once
// the bridge has started. The line carries its own CRLF, so it can be spliced straight into a
// hand-written request head.
std::string host_line() { return "Host: 127.0.0.1:" + std::to_string(extension_bridge::bridge_port()) + "\r\n"; }

// Everything after the first blank line. An answer with no blank line gives "" just as an empty
// body does, so callers check the status line as well.
std::string body_of(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The exact text of a refusal, key order included, since answers are compared as strings. The
// message is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string error_body(const std::string& message) { return "{\"message\":\"" + message + "\",\"ok\":false}"; }

// Resident memory of the whole process, which covers the bridge as well as the test's own threads.
// VmRSS is given in kB, hence the factor 1024; stoull skips the leading blanks and stops at the
// unit. A result of 0 means the line was not found.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(BridgeTest, UnreadableRequestsAreAnsweredBeforeAnyHandler) {
  struct Case {
    std::string bytes;
    std::string status_line;
    std::string message;
  };
  const std::string host = host_line();
  // Several cases break more than one rule, so the expected message also pins the order of the
  // checks: the bad request lines, the field without a colon and the oversized head all lack a
  // Host, yet none of them may be answered with "missing Host header".
  const std::vector<Case> cases = {
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line"},
      {"GET /api/ping HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line"},
      {"GET /api/ping HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed header field"},
      {"POST /api/clip HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid Content-Length"},
      {"POST /api/clip HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "invalid Content-Length"},
      {"POST /api/clip HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "request carries both Transfer-Encoding and Content-Length"},
      {"POST /api/clip HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "unsupported Transfer-Encoding (only chunked is accepted)"},
      {"GET /api/ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "missing Host header"},
      {"GET /api/ping HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 Bad Request", "more than one Host header"},
      {"GET /api/ping HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "request head too large"},
  };
  // exchange() reads until the connection closes, so each case also needs the bridge to hang up
  // after refusing.
  for (const auto& c : cases) {
    std::string answer = exchange(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.bytes.substr(0, 60) << " -> " << answer;
    EXPECT_EQ(body_of(answer), error_body(c.message)) << answer;
  }
  // A plain HTTP/1.0 request needs no Host.
  std::string ping = exchange("GET /api/ping HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200 OK\r\n")) << ping;
  EXPECT_NE(ping.find("Connection: close"), std::string::npos);
}

TEST_F(BridgeTest, ChunkedBodiesBareLineFeedsAndHeadAreServedAsHttp11Asks) {
  auto headers = pair();
  std::string proof;
  // Header lines that each end in CRLF, ready to stand before the blank line of a raw request.
  for (const auto& [name, value] : headers) proof += name + ": " + value + "\r\n";
  const std::string host = host_line();
  const std::string clip = R"({"selectedText":"chunked clip"})";

  // A chunked body in three pieces, with a chunk extension and a trailer.
  std::string chunked = "POST /api/clip HTTP/1.1\r\n" + host + proof + "Transfer-Encoding: chunked\r\n\r\n";
  // The clip is 31 bytes long and is cut into 5, 10 and 16. Chunk sizes are hexadecimal, so the
  // size lines read "5", "a" and "10".
  chunked += "5;note=x\r\n" + clip.substr(0, 5) + "\r\n";
  chunked += "a\r\n" + clip.substr(5, 10) + "\r\n";
  chunked += std::to_string(0) + "\r\n";  // placeholder replaced below
  chunked.resize(chunked.size() - 3);
  char size[16];
  // What is left after the first 15 bytes: 31 - 15 = 16, printed as "10". Computing it keeps the
  // last chunk right if the clip text changes, as long as the text stays longer than 15 bytes.
  std::snprintf(size, sizeof size, "%zx", clip.size() - 15);
  chunked += std::string(size) + "\r\n" + clip.substr(15) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  std::string answer = exchange(chunked);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // HOME is fresh for each test, so a depth of 1 means the three pieces were joined and stored as
  // a single clip.
  EXPECT_EQ(call("GET", "/api/ping", "", headers).json["queueDepth"], 1);

  struct Case {
    std::string bytes;
    std::string status_line;
    std::string body;  // exact; "*" for any
  };
  // The two 413 cases reach the limit by different routes. One announces 900000000 bytes in
  // Content-Length; the other announces a chunk of hexadecimal 4000001, which is 67108865, one
  // byte over the limit. Neither sends any of the data, so the refusal has to come from the
  // announced size.
  const std::vector<Case> cases = {
      // Lines ended by a bare LF.
      {"GET /api/ping HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", "HTTP/1.1 200 OK", "*"},
      // HEAD: the status and headers of the 404, its length, no body.
      {"HEAD /api/ping HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /api/clip HTTP/1.1\r\n" + host + proof + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request",
       error_body("malformed chunked body")},
      {"POST /api/clip HTTP/1.1\r\n" + host + proof + "Content-Length: 900000000\r\n\r\n", "HTTP/1.1 413 Content Too Large",
       error_body("request body too large (limit 67108864 bytes)")},
      {"POST /api/clip HTTP/1.1\r\n" + host + proof + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "HTTP/1.1 413 Content Too Large", error_body("request body too large (limit 67108864 bytes)")},
  };
  for (const auto& c : cases) {
    std::string got = exchange(c.bytes);
    EXPECT_TRUE(got.starts_with(c.status_line + "\r\n")) << c.bytes.substr(0, 80) << " -> " << got;
    if (c.body != "*") { EXPECT_EQ(body_of(got), c.body) << got; }
  }
  // The length must be that of the body a GET would have received, 34 bytes for the "not found"
  // error, although the table above has shown that no body follows.
  std::string head = exchange("HEAD /api/ping HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(error_body("not found").size()) + "\r\n"), std::string::npos) << head;
}

TEST_F(BridgeTest, CredentialsAreCheckedBeforeABodyIsRead) {
  auto headers = pair();
  const std::string host = host_line();
  // The body is announced but never sent: an unpaired sender is answered at once all the same, and
  // one that asks to continue is told no such thing.
  struct Case {
    std::string credentials;
    std::string status_line;
    std::string body;
  };
  // The order matters for the checks after the loop: the last case, a paired id with a wrong
  // token, must be the last refusal the bridge records.
  const std::vector<Case> cases = {
      {"", "HTTP/1.1 400 Bad Request", error_body("missing X-Extension-Id")},
      {"X-Extension-Id: stranger\r\nX-Local-Token: guess\r\n", "HTTP/1.1 401 Unauthorized", error_body("extension is not authorized")},
      {"X-Extension-Id: " + headers[0].second + "\r\nX-Local-Token: wrong\r\n", "HTTP/1.1 401 Unauthorized",
       error_body("extension is not authorized")},
  };
  for (const auto& c : cases) {
    int fd = connect_bridge();
    ASSERT_GE(fd, 0);
    std::string request = "POST /api/article-capture HTTP/1.1\r\n" + host + c.credentials +
                          "Origin: chrome-extension://abc\r\nExpect: 100-continue\r\nContent-Length: 60000000\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Waits up to 3 s for the first bytes. Reading directly would block until the bridge closed,
    // and a late answer would then look the same as a prompt one.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "answered without waiting for the body: " << c.credentials;
    std::string answer = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    // Refusals need the CORS header too: without it a browser keeps the status and message from
    // the calling page.
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: chrome-extension://abc\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer), c.body);
  }
  auto state = extension_bridge::runtime_state();
  EXPECT_EQ(state.bridge_state, "warning");
  // A known id with a wrong token is recorded just like an unknown id.
  EXPECT_EQ(state.last_unauthorized_extension_id, headers[0].second);
}

TEST_F(BridgeTest, FiftyLargeUploadsWithoutCredentialsHoldNoBodies) {
  // Each sender streams all of its 60 MB from one small buffer before it reads the answer, as simple
  // clients do.
  constexpr std::size_t kBody = 60u * 1000 * 1000;
  const std::string host = host_line();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{resident_bytes()};
  // Only this thread writes the peak once it runs, so a separate compare and store cannot lose a
  // larger value. Spikes shorter than the 5 ms pause can go unseen.
  std::thread sampler([&] {
    while (sampling) {
      std::size_t now = resident_bytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  // One 1 MiB buffer shared read-only by all senders, so the test's own data adds little to the
  // measured memory.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    senders.emplace_back([&, i] {
      int fd = connect_bridge();
      // A sender that cannot connect adds nothing to the count, so the check for 50 refusals
      // fails.
      if (fd < 0) return;
      std::string head = "POST /api/article-capture HTTP/1.1\r\n" + host + "X-Extension-Id: uploader-" +
                         std::to_string(i) + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::size_t sent = 0;
      while (sent < kBody) {
        // The last piece is shorter: 57 full chunks make 59768832 bytes, which leaves 231168.
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBody - sent), MSG_NOSIGNAL);
        // A failed send ends the upload only; whatever answer has arrived is still read and
        // counted.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::string answer = read_all(fd);
      ::close(fd);
      // The id is present but no token is, which gives 401; with no id at all the bridge answers
      // 400.
      if (answer.starts_with("HTTP/1.1 401 ")) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  // Cleared only after every sender has joined, so sampling spans all the uploads; the sampler's
  // loop ends on nothing else, so this must come before its join.
  sampling = false;
  sampler.join();
  EXPECT_EQ(refused, 50);
  // Fifty bodies held at once would take 3 GB. The bound of 419430400 bytes is already passed by
  // seven whole ones.
  EXPECT_LT(peak.load(), 400u * 1024 * 1024) << "bridge and test together, in bytes";
}

TEST_F(BridgeTest, TwoThousandConcurrentRequestsAreAllAnswered) {
  auto headers = pair();
  std::string request = "GET /api/ping HTTP/1.1\r\n" + host_line();
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  // Every connection is open and its request sent before any answer is read.
  std::vector<int> fds;
  // The client ends alone take 2000 descriptors in this process, so its open-file limit must be
  // higher than that.
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_bridge();
    ASSERT_GE(fd, 0) << i;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  int answered = 0;
  for (int fd : fds) {
    // Bounds each wait at 30 s, so a connection that is never answered counts as a miss instead of
    // hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer = read_all(fd);
    ::close(fd);
    // A 200 alone would not do: "authorized":true shows that the credentials of this very request
    // were read.
    answered += answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find("\"authorized\":true") != std::string::npos;
  }
  EXPECT_EQ(answered, 2000);
}

TEST_F(BridgeTest, AThousandBadRequestsLeaveTheBridgeAnsweringAndTheDatabaseUnchanged) {
  auto headers = pair();
  // The one good clip gives the queue a known depth of 1, against which the bad requests are
  // measured at the end.
  ASSERT_EQ(post("/api/clip", {{"selectedText", "before"}}, headers).status, 200);
  // Valid credentials go with the bad requests, so they get past the pairing check and are refused
  // for their bodies.
  std::string head = host_line();
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";

  // Slow clients that never finish: connections held open with half a request, more of them than
  // the bridge keeps open at once.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_bridge();
    ASSERT_GE(fd, 0);
    std::string partial = "POST /api/article-capture HTTP/1.1\r\n" + head + "Content-Length: 500\r\n\r\n{\"url\":";
    // Odd connections stop inside the request line; even ones finish the head and send 7 of the
    // 500 announced bytes.
    if (i % 2) partial = "GET /api/pi";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Some of these do not parse at all. Others are readable JSON but not an object, hold a value of
  // the wrong type, or repeat a key. Each must give 400 on whichever path it is sent to.
  const std::vector<std::string> bodies = {"{", "[1,2]", R"({"url":1})", R"({"selectedText":["x"]})",
                                           R"({"url":"u","url":"u"})", "\"text\"", "nul\x00l", "{}}"};
  int answered = 0;
  for (int i = 0; i < 700; ++i) {
    const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
    // Three paths against eight bodies: the pairing repeats only after 24 requests, so every body
    // reaches every path.
    const char* path = i % 3 == 0 ? "/api/article-capture" : i % 3 == 1 ? "/api/paper-capture" : "/api/clip";
    if (i % 50 == 49) {
      // A body far over the limit, announced but never sent.
      std::string answer = exchange(std::string("POST ") + path + " HTTP/1.1\r\n" + head +
                                    "Content-Length: 900000000\r\n\r\n");
      answered += answer.starts_with("HTTP/1.1 413");
      continue;
    }
    std::string answer = exchange(std::string("POST ") + path + " HTTP/1.1\r\n" + head +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    answered += answer.starts_with("HTTP/1.1 400");
  }
  // 14 oversized announcements (i = 49, 99 ... 699) answered 413 and 686 bad bodies answered 400.
  EXPECT_EQ(answered, 700);

  // With the slow clients still connected, a good request is answered at once.
  const auto start = std::chrono::steady_clock::now();
  Reply ping = call("GET", "/api/ping", "", headers);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ping.status, 200);
  // Well before the 5 s idle timeout that would free a slot otherwise; room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(ping.json["queueDepth"], 1) << "no bad request stored anything";
  auto articles = command("list_local_articles", core::Json::object());
  EXPECT_EQ(articles.second.size(), 0u);
  auto papers = command("list_local_papers", core::Json::object());
  EXPECT_EQ(papers.second.size(), 0u);
  // Closed only now, so that the test lets go of none of the slow connections before the ping and
  // the list commands are done.
  for (int fd : slow) ::close(fd);
}

TEST_F(BridgeTest, SilentClientsAreDroppedAfterTheIdleTimeout) {
  int fd = connect_bridge();
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /api/ping HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  char buf[64];
  // The 24 bytes sent are a complete request line without the blank line that ends a head. A
  // result of 0 is an orderly close; an answer would give a positive count and a reset -1.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the bridge closes without an answer
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(n, 0);
  // The clock starts after the send, when the bridge may already be counting, so the lower bound
  // sits 1 s under the 5 s timeout. The upper one leaves room for a loaded machine.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vessa::testing
