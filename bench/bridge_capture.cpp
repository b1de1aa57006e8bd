// Article captures (no images) through the real bridge over loopback HTTP, beside the same captures
// made by calling the library directly (Markdown conversion, file write, record insert) in the same run.
// Usage: bench_bridge_capture [N]   (default 1000)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/settings.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "extension_bridge/server.hpp"
#include "viewpoint_store/domain/articles.hpp"

namespace {
using Clock = std::chrono::steady_clock;
namespace bridge = vessa::extension_bridge;

std::string page(int i) {
  std::string html = "<article><h1>Report " + std::to_string(i) + "</h1>";
  for (int p = 0; p < 12; ++p) {
    html += "<p>Paragraph " + std::to_string(p) + " of capture " + std::to_string(i) +
            ": the harbour log records wind, tide and the ships that came in before the storm.</p>";
  }
  return html + "</article>";
}

struct Figures {
  double seconds = 0;
  double p95_ms = 0;
};

Figures summarise(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.seconds = seconds;
  f.p95_ms = ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const auto home = std::filesystem::temp_directory_path() / ("vessa-bench-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
  if (auto started = bridge::ensure_extension_bridge_server(); !started) {
    std::fprintf(stderr, "bridge did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto pairing = bridge::authorize_extension_impl("bench-extension");
  auto db_path = vessa::desktop_shell::current_storage_db_path();
  if (!pairing || !db_path) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(bridge::bridge_port()) + "/api/article-capture";

  // The library's own diagnostic lines would dominate the terminal; they go to /dev/null meanwhile.
  int saved_err = ::dup(2);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);

  std::vector<double> bridge_ms;
  int failures = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    vessa::core::Json body = {{"url", "https://bench.example/a/" + std::to_string(i)},
                              {"articleTitle", "Report " + std::to_string(i)},
                              {"mainContentHtmlBase64", vessa::core::base64_encode(page(i))}};
    vessa::core::http::Request request;
    request.method = "POST";
    request.url = url;
    request.body = body.dump();
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Extension-Id", pairing->extension_id},
                       {"X-Local-Token", pairing->token}};
    auto t0 = Clock::now();
    auto reply = vessa::core::http::send(request);
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!reply || reply->status != 200) ++failures;
  }
  Figures ours = summarise(bridge_ms, std::chrono::duration<double>(Clock::now() - start).count());

  // Baseline: the same work without the bridge, into a database of its own.
  const auto direct_db = home / "direct" / "knowledge.sqlite";
  std::filesystem::create_directories(direct_db.parent_path() / "articles");
  std::vector<double> direct_ms;
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    const std::string id = vessa::core::new_ulid();
    std::string markdown = bridge::html_to_markdown(page(i));
    (void)vessa::core::files::write_file_atomic(direct_db.parent_path() / "articles" / (id + ".md"), markdown);
    auto record = vessa::viewpoint_store::domain::create_local_article_capture_at(
        direct_db, "Report " + std::to_string(i), std::nullopt, "https://bench.example/a/" + std::to_string(i),
        std::nullopt, std::nullopt, std::nullopt, "Report", "articles/" + id + ".md", {}, std::nullopt);
    direct_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!record) ++failures;
  }
  Figures direct = summarise(direct_ms, std::chrono::duration<double>(Clock::now() - start).count());
  ::dup2(saved_err, 2);

  std::printf("article captures: %d (no images), %d failed\n", n, failures);
  std::printf("%-28s %12s %12s\n", "", "captures/s", "p95 ms");
  std::printf("%-28s %12.1f %12.2f\n", "bridge (HTTP, loopback)", n / ours.seconds, ours.p95_ms);
  std::printf("%-28s %12.1f %12.2f\n", "direct library calls", n / direct.seconds, direct.p95_ms);
  std::printf("bridge overhead per capture: %.2f ms\n", (ours.seconds - direct.seconds) * 1000.0 / n);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return failures == 0 ? 0 : 1;
}
