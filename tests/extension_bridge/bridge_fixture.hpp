#pragma once
// The real bridge on a free port, a private HOME per test, an HTTP client, pairing and the commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/task_pool.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/server.hpp"
#include "lib/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace vessa::testing {

struct Reply {
  long status = 0;
  std::string body;
  core::Json json;
  core::http::Response raw;
  std::string text(const char* key) const { return json.contains(key) ? json[key].get<std::string>() : "<none>"; }
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
    auto started = extension_bridge::ensure_extension_bridge_server();
    ASSERT_TRUE(started) << started.error();
  }
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

  std::filesystem::path data_root() const { return home_->path() / "Library" / "Application Support" / "vessamark"; }
  std::filesystem::path db_path() const { return *desktop_shell::current_storage_db_path(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(extension_bridge::bridge_port()); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    core::http::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    request.headers = std::move(headers);
    request.timeout = std::chrono::seconds(30);
    Reply out;
    auto response = core::http::send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error());
    if (!response) return out;
    out.status = response->status;
    out.body = response->body;
    out.raw = *response;
    auto parsed = core::json::parse(out.body);
    if (parsed) out.json = *parsed;
    return out;
  }

  // Pairs an extension; the two headers that prove it.
  std::vector<std::pair<std::string, std::string>> pair(const std::string& id = "ext-test") {
    auto record = extension_bridge::authorize_extension_impl(id);
    EXPECT_TRUE(record) << record.error();
    return {{"X-Extension-Id", record->extension_id}, {"X-Local-Token", record->token}};
  }
  Reply post(const std::string& path, const core::Json& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto h = headers;
    h.emplace_back("Content-Type", "application/json");
    return call("POST", path, body.dump(), h);
  }

  // A command through the real dispatcher; the resolved value, or the rejection text as a string.
  std::pair<bool, core::Json> command(std::string_view name, const core::Json& args) {
    std::pair<bool, core::Json> out{false, {}};
    lib::dispatch(name, args, lib::AppHandle{}, [&out](lib::Answer answer) {
      if (answer) {
        out = {true, core::Json::parse(answer->dump())};
      } else {
        out = {false, core::Json::parse(answer.error().dump())};
      }
    });
    core::wait_for_tasks();
    return out;
  }

  std::unique_ptr<TempDir> home_;
};

// A raw connection to the bridge, for requests no ordinary client would send; -1 when refused.
inline int connect_bridge() {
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

inline std::string read_all(int fd) {
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// Sends raw bytes and reads until the bridge closes; "" when it closes without an answer.
inline std::string exchange(const std::string& bytes) {
  int fd = connect_bridge();
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// A loopback web server standing in for the sites that pages link to. While one stands, captures may
// fetch images from loopback (they refuse it otherwise).
class LoopbackSite {
 public:
  LoopbackSite() {
    ::setenv("VESSA_CAPTURE_IMAGES_ALLOW_LOOPBACK", "1", 1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackSite() {
    ::unsetenv("VESSA_CAPTURE_IMAGES_ALLOW_LOOPBACK");
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vessa::testing
