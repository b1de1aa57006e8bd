// The paper artefact server: its request reader over raw bytes on a real socket, and the answer with
// its Range handling over arbitrary targets and headers. A byte range must lie inside the file and
// the body must have the length the headers announce.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/socket_client.hpp"
#include "paper_engine/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace server = vessa::paper_engine::server;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "tok";
constexpr std::size_t kPdfBytes = 1000;

struct Papers {
  vessa::testing::TempDir dir;
  fs::path root = dir.path();
  std::uint16_t port = 0;
  Papers() {
    fs::create_directories(root / "p1" / "assets");
    std::ofstream(root / "p1" / "original.pdf", std::ios::binary) << std::string(kPdfBytes, 'x');
    std::ofstream(root / "p1" / "structure.json", std::ios::binary) << "{}";
    std::ofstream(root / "p1" / "assets" / "a.png", std::ios::binary) << "png";
    auto base = server::spawn(root);
    if (!base) std::abort();
    auto after_host = base->find(':', 5);
    port = static_cast<std::uint16_t>(std::stoi(base->substr(after_host + 1)));
  }
};

Papers& papers() {
  static Papers instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Papers& p = papers();
  vessa::fuzz::Input input(data, size);
  if (input.byte() & 1) {
    (void)vessa::fuzz::exchange(p.port, input.rest());
    return 0;
  }
  server::Request request;
  request.method = std::string(input.part());
  request.target = std::string(input.part());
  while (!input.rest().empty()) {
    std::string_view name = input.part();
    std::string_view value = input.part();
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  auto answer = server::respond(request, kToken, p.root, "http://127.0.0.1:1/tok");
  if (request.method == "GET" && answer.body.size() != answer.content_length) std::abort();
  if (answer.status == 206 && answer.content_length > kPdfBytes) std::abort();

  auto range = server::range_of(request.headers, kPdfBytes);
  if (range.kind == server::Range::Kind::Bytes && (range.first > range.last || range.last >= kPdfBytes)) std::abort();
  return 0;
}
