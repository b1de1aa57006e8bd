// Article captures (no images) and pings through the real bridge over loopback HTTP, beside the same
// captures made by calling the library directly (Markdown conversion, file write, record insert) in
// the same run. Each is measured twice: on an empty library, then once the library holds two clips
// of 60 MB each (a large clip must not slow every later request).
// Usage: bench_bridge_capture [N]   (default 300)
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
#include "core/sqlite.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "extension_bridge/server.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/articles.hpp"

namespace {
using Clock = std::chrono::steady_clock;
namespace bridge = vessa::extension_bridge;
namespace http = vessa::core::http;

// The text depends only on i, so the bridge and the direct calls convert the same articles in both
// rounds.
std::string page(int i) {
  std::string html = "<article><h1>Report " + std::to_string(i) + "</h1>";
  for (int p = 0; p < 12; ++p) {
    html += "<p>Paragraph " + std::to_string(p) + " of capture " + std::to_string(i) +
            ": the harbour log records wind, tide and the ships that came in before the storm.</p>";
  }
  return html + "</article>";
}

struct Figures {
  double per_second = 0;
  double p95_ms = 0;
};

// Takes the timings by value, because sorting must not disturb the caller's list. The rate comes
// from the wall time of the whole loop, not from the sum of the timings.
Figures summarise(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.per_second = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
  // With 300 timings the index is 285, the 286th smallest. The empty case is taken out first,
  // since size() - 1 would wrap around there.
  f.p95_ms = ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * 0.95))];
  return f;
}

struct Run {
  Figures captures, pings, direct;
  int failures = 0;
};

// Runs the three loops one after another, never side by side, so they do not compete with each
// other. Failed requests are counted but their timings stay in the figures; read the figures
// together with the failure count.
Run measure(int n, const std::string& base, const bridge::DesktopAuthorizedExtension& pairing,
            const std::filesystem::path& direct_db, int round) {
  Run run;
  std::vector<double> ms;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The round is part of the key, so the second round sends new URLs and titles: capture 7 is
    // "0-7" first and "1-7" later.
    const std::string key = std::to_string(round) + "-" + std::to_string(i);
    vessa::core::Json body = {{"url", "https://bench.example/a/" + key},
                              {"articleTitle", "Report " + key},
                              {"mainContentHtmlBase64", vessa::core::base64_encode(page(i))}};
    http::Request request;
    request.method = "POST";
    request.url = base + "/api/article-capture";
    request.body = body.dump();
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Extension-Id", pairing.extension_id},
                       {"X-Local-Token", pairing.token}};
    // The clock for one request starts after its body is built, so p95 covers the round trip
    // alone. The rate also includes building the page and its base64 text.
    auto t0 = Clock::now();
    auto reply = http::send(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A transport error and a status other than 200 count alike; the reply is tested first because
    // a failed send has no status to read.
    if (!reply || reply->status != 200) ++run.failures;
  }
  run.captures = summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());

  // The list is shared by the three loops and has to be emptied before each, or earlier timings
  // would mix into the next figures.
  ms.clear();
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    http::Request request;
    request.url = base + "/api/ping";
    request.headers = {{"X-Extension-Id", pairing.extension_id}, {"X-Local-Token", pairing.token}};
    auto t0 = Clock::now();
    auto reply = http::send(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!reply || reply->status != 200) ++run.failures;
  }
  run.pings = summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());

  // Baseline: the same capture work without the bridge, into a database of its own.
  std::filesystem::create_directories(direct_db.parent_path() / "articles");
  // The folder is made before the clock starts, so creating it costs the baseline nothing.
  ms.clear();
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Here the clock starts before the page is built, so each direct timing includes that work,
    // unlike the request timings above.
    auto t0 = Clock::now();
    const std::string id = vessa::core::new_ulid();
    const std::string key = std::to_string(round) + "-" + std::to_string(i);
    std::string markdown = bridge::html_to_markdown(page(i));
    (void)vessa::core::files::write_file_atomic(direct_db.parent_path() / "articles" / (id + ".md"), markdown);
    // The record names the file by the same relative path it was written to, "articles/" plus the
    // id, so both must change together.
    auto record = vessa::viewpoint_store::domain::create_local_article_capture(vessa::viewpoint_store::Database(direct_db), {"Report " + key, std::nullopt, "https://bench.example/a/" + key, std::nullopt, std::nullopt,
        std::nullopt, "Report", "articles/" + id + ".md", {}, std::nullopt});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!record) ++run.failures;
  }
  run.direct = summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());
  return run;
}

// Two pending clips of 60 MB each, written straight into the table (as a large capture leaves them).
bool add_large_clips(const std::filesystem::path& db) {
  // The first step that fails returns false. No transaction is begun here, so a clip inserted
  // before the failure stays in the table.
  if (!vessa::viewpoint_store::ensure_local_database(db)) return false;
  auto connection = vessa::core::sqlite::Connection::open(db);
  if (!connection) return false;
  // 60,000,000 one-byte characters, built once and used for both rows, which adds about 120 MB to
  // the database.
  const std::string text(60u * 1000 * 1000, 'x');
  for (int i = 0; i < 2; ++i) {
    auto inserted = connection->execute(
        "INSERT INTO extension_clips (id, extension_id, url, page_title, selected_text, note, html_base64, source, "
        "created_at, updated_at, sync_status, version_hash) VALUES (?1, 'bench', 'https://bench.example/big', 'Big', "
        "?2, NULL, NULL, NULL, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'PENDING_PUSH', ?3)",
        {vessa::core::new_ulid(), text, "clip-" + vessa::core::new_ulid()});
    if (!inserted) return false;
  }
  return true;
}

void print(const char* title, const Run& run) {
  std::printf("%s\n", title);
  std::printf("  %-30s %12s %10s\n", "", "per second", "p95 ms");
  std::printf("  %-30s %12.1f %10.2f\n", "captures through the bridge", run.captures.per_second, run.captures.p95_ms);
  std::printf("  %-30s %12.1f %10.2f\n", "pings through the bridge", run.pings.per_second, run.pings.p95_ms);
  std::printf("  %-30s %12.1f %10.2f\n", "captures by direct calls", run.direct.per_second, run.direct.p95_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so each loop runs at least once.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  // The process id keeps the folders of two runs at the same time apart.
  const auto home = std::filesystem::temp_directory_path() / ("vessa-bench-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
  // HOME and the port are set above, before the first library call, so that the bridge starts with
  // the temporary folder and not the user's own.
  if (auto started = bridge::ensure_extension_bridge_server(); !started) {
    std::fprintf(stderr, "bridge did not start: %s\n", started.error().c_str());
    return 1;
  }
  // The id and token of this pairing go into the headers of each request that measure() sends.
  auto pairing = bridge::authorize_extension_impl("bench-extension");
  auto db_path = vessa::desktop_shell::current_storage_db_path();
  if (!pairing || !db_path) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  // Port 0 was asked for above, so the port in use has to be read back from the running bridge.
  const std::string base = "http://127.0.0.1:" + std::to_string(bridge::bridge_port());
  // A folder of its own, because the direct captures also put their Markdown files beside the
  // database.
  const auto direct_db = home / "direct" / "knowledge.sqlite";

  // Diagnostic lines of the library would dominate the terminal; they go to /dev/null meanwhile.
  int saved_err = ::dup(2);
  // The copy of descriptor 2 taken above is what lets stderr come back after the second
  // measurement. Messages in between are lost, so failures are counted and printed afterwards.
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);
  Run empty = measure(n, base, *pairing, direct_db, 0);
  // Both databases get the clips, so the bridge and the baseline carry the same load. This has to
  // stand between the two measurements; the second one also finds the captures left by the first.
  bool added = add_large_clips(*db_path) && add_large_clips(direct_db);
  Run large = measure(n, base, *pairing, direct_db, 1);
  ::dup2(saved_err, 2);

  std::printf("article captures (no images) and pings, %d of each per library\n", n);
  print("empty library:", empty);
  if (!added) std::printf("the two 60 MB clips could not be added\n");
  print("library holding two 60 MB clips:", large);
  std::printf("failed requests: %d\n", empty.failures + large.failures);
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing and so changing the exit code.
  std::filesystem::remove_all(home, ec);
  // Success needs both no failed request and the clips in place; without them the second set of
  // figures would not show what its title says.
  return empty.failures + large.failures == 0 && added ? 0 : 1;
}
