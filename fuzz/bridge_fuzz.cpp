// The browser-extension bridge: its HTTP reader over raw bytes on a real socket, and the routes'
// body readers over arbitrary bodies sent by a paired extension. Every request gets one HTTP answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension_bridge/auth.hpp"
#include "extension_bridge/server.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/socket_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace bridge = vessa::extension_bridge;

namespace {

// Routes that only read the body and write to the local store (no outside service is called).
constexpr std::string_view kRoutes[] = {
    "/api/clip",          "/api/clip-viewpoint",   "/api/article-capture", "/api/paper-capture",
    "/api/book-capture",  "/api/workspaces",       "/api/vocabulary/sync",
};

struct Bridge {
  vessa::testing::TempDir home;
  bridge::HeaderList pairing;
  Bridge() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
    if (!bridge::ensure_extension_bridge_server()) std::abort();
    auto record = bridge::authorize_extension_impl("ext-fuzz");
    if (!record) std::abort();
    pairing = {{"X-Extension-Id", record->extension_id}, {"X-Local-Token", record->token},
               {"Content-Type", "application/json"}};
  }
};

Bridge& instance() {
  static Bridge b;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge& b = instance();
  vessa::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  if (choice & 1) {
    // Saved inputs write the bridge's own address as {HOST}; its port is chosen at start-up.
    std::string bytes(input.rest());
    const std::string host = "127.0.0.1:" + std::to_string(bridge::bridge_port());
    for (std::size_t at = bytes.find("{HOST}"); at != std::string::npos; at = bytes.find("{HOST}", at + host.size())) {
      bytes.replace(at, 6, host);
    }
    std::string answer = vessa::fuzz::exchange(bridge::bridge_port(), bytes);
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
    return 0;
  }
  bridge::HttpRequest request;
  request.method = "POST";
  request.target = std::string(kRoutes[(choice >> 1) % std::size(kRoutes)]);
  request.headers = b.pairing;
  request.body = std::string(input.rest());
  auto reply = bridge::serve_request(std::move(request));
  if (reply.status < 200 || reply.status > 599) std::abort();
  return 0;
}
