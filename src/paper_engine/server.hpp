#pragma once
// The loopback server that hands a converted paper's files to the reader view: an ephemeral port, a
// fresh token as the first path segment, byte ranges, and the asset base filled into the reader HTML.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vessa::paper_engine::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // exactly as sent, never percent-decoded
  Headers headers;
};

struct Answer {
  int status = 200;
  Headers headers;  // in the order they are sent
  std::string body;  // empty for HEAD; Content-Length still counts what GET would send
  std::uint64_t content_length = 0;
};

// The base URL ("http://127.0.0.1:<port>/<token>"), starting the server on first use; a failed start
// is kept and answered to every later caller.
core::Result<std::string> base_url();
// Listens on 127.0.0.1 with a system-chosen port and serves `papers` on a thread of its own.
core::Result<std::string> spawn(const std::filesystem::path& papers);

Answer respond(const Request& request, std::string_view token, const std::filesystem::path& papers,
               std::string_view base);

bool safe_name(std::string_view name);

struct Range {
  enum class Kind { None, Bytes, Unsatisfiable } kind = Kind::None;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
Range range_of(const Headers& headers, std::uint64_t length);
core::Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t first, std::uint64_t last);

}  // namespace vessa::paper_engine::server
