#pragma once
// The bridge's HTTP/1.1 layer on plain sockets: one thread reads every open connection (so a slow or
// silent client never holds the others), and hands each complete request to one handler at a time,
// in the order the requests completed. Every connection is closed after its answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vessa::extension_bridge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and optional query, as sent
  HeaderList headers;  // in arrival order
  std::string body;
};

struct HttpReply {
  std::uint16_t status = 200;
  std::string body;
  HeaderList headers;
};

struct ServerLimits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  std::size_t max_connections = 256;                     // the oldest is dropped to make room
  std::chrono::milliseconds idle_timeout{5000};          // no byte for this long: dropped
  std::chrono::milliseconds request_timeout{30000};      // a whole request must arrive within this
  std::chrono::milliseconds write_timeout{10000};
};

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(HttpRequest&&)>;
  // Answers a request that cannot be read (bad framing, too large) before any handler sees it.
  using Rejecter = std::function<HttpReply(std::uint16_t status, const std::string& message)>;

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds an IPv4 address ("127.0.0.1") and port (0: any free port). The error is the system's text.
  static core::Result<HttpServer> bind(const std::string& host, std::uint16_t port, ServerLimits limits = {});
  std::uint16_t port() const { return port_; }

  // Serves until the listening socket fails; in the program that never happens.
  void run(const Handler& handler, const Rejecter& reject);

 private:
  HttpServer(int fd, std::uint16_t port, ServerLimits limits) : fd_(fd), port_(port), limits_(limits) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  ServerLimits limits_;
};

std::string_view reason_phrase(std::uint16_t status);

}  // namespace vessa::extension_bridge
