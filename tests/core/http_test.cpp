/*
 * Runs the HTTP client against a real local server, so headers, redirects, timeouts and streamed
 * downloads pass through actual sockets. The fixture starts the server on its own thread before a
 * test body and joins it afterwards; tests build their addresses with url(). The expectations
 * share one contract: an HTTP status, even 404, is a successful result, and the error side is kept
 * for requests that got no usable answer. The tests at the end need no server and check address
 * classification and status texts.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/files.hpp"

namespace fs = std::filesystem;
using namespace vessa::core::http;
using namespace std::chrono_literals;

namespace {

// A port that nothing listens on: bound once by the kernel's choice, then released.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the kernel to pick a free one at bind; getsockname
  // then tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A small web server on an ephemeral port of 127.0.0.1, standing in for outside services.
class HttpTest : public ::testing::Test {
 protected:
  // Routes and the big body are set up before the server thread starts, so the handlers read them
  // without a lock. Binding on this thread makes the port known before listening begins, and the
  // wait for is_running() keeps a test from sending too early.
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Custom-Thing", "value");
      res.set_content("hello " + req.get_header_value("X-Asked"), "text/plain");
    });
    // Answers with what arrived, as method, content type and body, so one comparison covers all
    // three. Status 201 shows that the client passes on the server's code instead of assuming 200.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "first");
      res.set_redirect("/hello");
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Far longer than the 200 ms timeout the tests set, so the client gives up first even on a
      // busy machine.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    big_.resize(3 << 20);
    // The pattern repeats after 251 bytes, a prime, so it does not line up with power-of-two
    // buffers; a lost, repeated or swapped block would change the content.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 31 % 251);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    dir_ = fs::temp_directory_path() /
           ("vessa-http-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    server_.stop();
    // stop() makes the listening call return and join() waits for that. Destroying a thread that
    // is still joinable would end the process; the check covers a SetUp that failed before the
    // thread was started.
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string big_;
  fs::path dir_;
};

TEST_F(HttpTest, GetSendsHeadersAndLowerCasesTheAnswers) {
  Request request;
  request.url = url("/hello");
  request.headers = {{"X-Asked", "there"}};
  auto response = send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello there");
  EXPECT_EQ(response->header("x-custom-thing"), "value");
  // The stored names are lower case, yet lookup must accept either spelling.
  EXPECT_EQ(response->header("X-Custom-Thing"), "value");
  bool all_lower = true;
  for (const auto& [name, value] : response->headers) all_lower = all_lower && name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
  EXPECT_TRUE(all_lower);
}

TEST_F(HttpTest, MethodsCarryTheirBodies) {
  struct Case {
    const char* method;
    std::string body, expected;
  };
  const Case cases[] = {
      {"POST", "{\"a\":1}", "POST|application/json|{\"a\":1}"},
      {"POST", "", "POST|application/json|"},
      {"PUT", "put body", "PUT|application/json|put body"},
      {"DELETE", "", "DELETE|application/json|"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = url("/echo");
    request.body = c.body;
    request.headers = {{"Content-Type", "application/json"}};
    auto response = send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, c.expected);
  }
}

TEST_F(HttpTest, RedirectsAndStatusesAreAnswersNotErrors) {
  Request request;
  request.url = url("/redirect");
  auto followed = send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  // The greeting ends after the space because this request sends no X-Asked header.
  EXPECT_EQ(followed->body, "hello ");
  EXPECT_FALSE(followed->header("x-hop"));  // headers are the final answer's

  request.follow_redirects = false;
  auto not_followed = send(request);
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  // With following switched off, the location is handed over as the server wrote it, not resolved
  // to a full address.
  EXPECT_EQ(not_followed->header("location"), "/hello");

  request.url = url("/missing");
  auto missing = send(request);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
}

TEST_F(HttpTest, TransportFailuresAreErrorTexts) {
  Request closed;
  // The port was free a moment ago, so the connection is refused. The text must name the host so
  // that a user can tell which service failed.
  closed.url = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  auto refused = send(closed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  Request slow;
  slow.url = url("/slow");
  slow.timeout = 200ms;
  auto timed_out = send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  // Only web schemes: neither a direct file URL nor a redirect to one is fetched.
  Request file;
  file.url = "file:///etc/hostname";
  EXPECT_FALSE(send(file));
  // The first request goes to an allowed address and the forbidden scheme appears only in the
  // answer, so the scheme rule has to hold for the redirect target too.
  file.url = url("/to-file");
  EXPECT_FALSE(send(file));

  // A header value from settings must not be able to add headers of its own.
  Request injected;
  injected.url = url("/hello");
  injected.headers = {{"Authorization", "Bearer key\r\nX-Asked: forged"}};
  auto refused_header = send(injected);
  ASSERT_FALSE(refused_header);
  // The message names the header but not its value, which here holds a key that should not end up
  // in an error text.
  EXPECT_EQ(refused_header.error(), "Invalid HTTP header: Authorization");
}

TEST_F(HttpTest, DownloadStreamsToTheTargetWithProgress) {
  auto target = dir_ / "model.bin";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  Request request;
  request.url = url("/big");
  // Keeps each progress report so that the order and the final totals can be checked afterwards.
  auto status = download_to_file(request, target, [&](std::uint64_t got, std::uint64_t total) {
    seen.emplace_back(got, total);
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(vessa::core::files::read_file(target).value_or(""), big_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, big_.size());
  EXPECT_EQ(seen.back().second, big_.size());
  // Strictly greater: a report without new bytes would fail here.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
}

TEST_F(HttpTest, FailedDownloadKeepsTheOldFile) {
  auto target = dir_ / "model.bin";
  ASSERT_TRUE(vessa::core::files::write_file_atomic(target, "good old file"));
  Request request;
  request.url = url("/missing");
  auto status = download_to_file(request, target);
  // A 404 still counts as a completed exchange, so the caller has to look at the status. The error
  // page "not here" must not replace the old file.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 404);

  request.url = url("/slow");
  request.timeout = 200ms;
  EXPECT_FALSE(download_to_file(request, target));

  EXPECT_EQ(vessa::core::files::read_file(target).value_or(""), "good old file");
  // Exactly one entry means that neither the 404 nor the timeout left a partial file next to the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto nowhere = download_to_file(request, dir_ / "absent" / "x.bin");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

}  // namespace

namespace {
TEST(HttpAddresses, OnlyPublicAddressesPassTheGuard) {
  struct Case {
    const char* address;
    bool is_public;
    bool with_loopback;
  };
  const Case cases[] = {
      {"93.184.216.34", true, true},  {"8.8.8.8", true, true},         {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},   {"10.1.2.3", false, false},      {"172.16.0.1", false, false},
      {"172.32.0.1", true, true},     {"192.168.1.1", false, false},   {"169.254.169.254", false, false},
      {"100.64.0.1", false, false},   {"0.0.0.0", false, false},       {"224.0.0.1", false, false},
      {"255.255.255.255", false, false}, {"198.18.0.1", false, false}, {"::1", false, true},
      {"::", false, false},           {"::ffff:127.0.0.1", false, true}, {"::ffff:10.0.0.1", false, false},
      {"::ffff:8.8.8.8", true, true}, {"fe80::1", false, false},       {"fd00::1", false, false},
      {"ff02::1", false, false},      {"2001:db8::1", false, false},   {"2606:4700::1111", true, true},
      {"64:ff9b::a00:1", false, false},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only for text valid in the given family, so IPv4 is tried first and the
    // rest must parse as IPv6. The storage is large enough for either layout.
    if (::inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
      v6->sin6_family = AF_INET6;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(vessa::core::http::is_public_address(address), c.is_public) << c.address;
    EXPECT_EQ(vessa::core::http::is_public_address(address, true), c.with_loopback) << c.address;
  }
}

// One table serves every caller's status texts: clients' error texts and the loopback servers' lines.
TEST(HttpStatus, ReasonPhrasesOfTheCodesOurCallersMeet) {
  const std::pair<long, const char*> cases[] = {
      {100, "100 Continue"}, {200, "200 OK"}, {206, "206 Partial Content"}, {304, "304 Not Modified"},
      {404, "404 Not Found"}, {409, "409 Conflict"}, {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"}, {422, "422 Unprocessable Entity"}, {504, "504 Gateway Timeout"},
      // Unusual codes keep the bare number.
      {299, "299"}, {418, "418"}, {0, "0"}, {-1, "-1"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(vessa::core::http::status_text(status), text) << status;
  // The phrase is empty for a code outside the table, while status_text still gives the number.
  EXPECT_EQ(vessa::core::http::reason_phrase(418), "");
}
}  // namespace
