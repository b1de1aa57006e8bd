// The bridge on its fixed port 127.0.0.1:41234.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>

#include "core/http.hpp"
#include "core/json.hpp"
#include "extension_bridge/replies.hpp"
#include "extension_bridge/server.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace bridge = vessa::extension_bridge;

int occupy(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A closed connection of an earlier run can linger in TIME_WAIT on the port; only a listener
  // should count as taken, as it does for the bridge itself.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A vessamark left open (scripts/run.sh, say) holds the fixed port: the test cannot run then, which
// is not a fault of the code under test. Any other holder is still a failure.
bool held_by_running_vessamark() {
  vessa::core::http::Request ping;
  ping.url = "http://127.0.0.1:41234/api/ping";
  ping.timeout = std::chrono::milliseconds(2000);
  auto reply = vessa::core::http::send(ping);
  if (!reply || reply->status != 200) return false;
  auto body = vessa::core::Json::parse(reply->body, nullptr, false);
  return body.is_object() && body.contains("endpoint");
}

TEST(BridgeFixedPort, TakenPortFailsStartUpThenAFreePortServesTheExtension) {
  ::unsetenv("VESSA_EXTENSION_BRIDGE_PORT");
  if (held_by_running_vessamark())
    GTEST_SKIP() << "port 41234 is held by a running vessamark: close the program to run this test";
  vessa::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(bridge::runtime_state().bridge_state, "idle");

  // 41234 lies in the kernel's range of ephemeral ports: another test's socket may hold it for a
  // moment, so the port is asked for again for a few seconds before that counts as a holder.
  int holder = occupy(41234);
  for (int attempt = 0; holder < 0 && attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder = occupy(41234);
  }
  ASSERT_GE(holder, 0) << "port 41234 is in use by another program";
  auto failed = bridge::ensure_extension_bridge_server();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Address already in use (os error 98)");
  auto state = bridge::runtime_state();
  EXPECT_EQ(state.bridge_state, "error");
  EXPECT_EQ(state.bridge_message, "failed to bind extension bridge: Address already in use (os error 98)");
  ::close(holder);

  ASSERT_TRUE(bridge::ensure_extension_bridge_server());
  state = bridge::runtime_state();
  EXPECT_EQ(state.bridge_state, "ready");
  EXPECT_EQ(state.bridge_message, "bridge server is listening for extension popup and content script traffic");
  EXPECT_FALSE(state.last_request_at.has_value());
  EXPECT_TRUE(bridge::ensure_extension_bridge_server()) << "a second start is a no-op";

  vessa::core::http::Request ping;
  ping.url = "http://127.0.0.1:41234/api/ping";
  auto reply = vessa::core::http::send(ping);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(vessa::core::Json::parse(reply->body)["endpoint"], "http://127.0.0.1:41234");
}

}  // namespace
