// The feed pass over loopback feeds (fetch, read, store), beside a baseline measured in the same run:
// the same bodies downloaded and the same number of rows inserted in one transaction per feed.
// Usage: bench_feed_pass [FEEDS [ITEMS_PER_FEED]]   (default 50 feeds of 2000 items: 100,000 items)
#include <httplib.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "core/http.hpp"
#include "core/sqlite.hpp"
#include "core/ulid.hpp"
#include "scheduler/feed_scheduler.hpp"

namespace {
namespace fs = std::filesystem;
using vessa::bench::check;
using vessa::bench::Clock;
using vessa::bench::ms_since;

// An RSS 2.0 feed as blogs write it: escaped HTML descriptions, guids, dates, a creator.
std::string make_feed(int feed, int items, int edition) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>Feed " +
      std::to_string(feed) + "</title><link>https://blog" + std::to_string(feed) + ".example/</link>\n";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    // The ampersand is escaped because the link stands inside XML; a parser hands it on as
    // "?utm_source=rss&x=1".
    const std::string link = "https://blog" + std::to_string(feed) + ".example/posts/" + n + "?utm_source=rss&amp;x=1";
    // The guid and link do not depend on the edition, only the title does, so another edition of a
    // feed would carry the same items under changed titles.
    body += "<item><title>Post " + n + " &#8217;s title, edition " + std::to_string(edition) + "</title><link>" + link +
            "</link><guid isPermaLink=\"false\">tag:blog" + std::to_string(feed) + ".example,2024:" + n +
            "</guid><dc:creator>Writer " + std::to_string(i % 17) + "</dc:creator><pubDate>Mon, 0" +
            std::to_string(1 + i % 9) + " Jan 2024 1" + std::to_string(i % 10) +
            ":00:00 +0000</pubDate><description>&lt;p&gt;The harbour log of post " + n +
            " records &lt;b&gt;wind&lt;/b&gt;, tide and the ships that came in before the storm; "
            "&lt;a href=\"https://e.example/\"&gt;more&lt;/a&gt; about the crews and their cargo, the "
            "quays and the weather over the bay that week.&lt;/p&gt;</description></item>\n";
  }
  return body + "</channel></rss>\n";
}

// The peak stays 0 for the reader and parser runs, where only time is taken.
struct Run {
  double ms = 0;
  double peak_mib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int feeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int per_feed = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const fs::path dir = fs::temp_directory_path() / ("vessa-bench-feeds-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // All feeds are built before anything is timed and stay in memory to the end, so their size is
  // part of each peak printed below.
  std::vector<std::string> bodies;
  for (int f = 0; f < feeds; ++f) bodies.push_back(make_feed(f, per_feed, 1));
  std::size_t total_bytes = 0;
  for (const auto& b : bodies) total_bytes += b.size();

  httplib::Server server;
  // The handler reads the bodies by reference from the server's threads. That needs no lock
  // because the list is not changed once the server runs. The number in the path is the index, and
  // feed_url() below makes only numbers within range.
  server.Get(R"(/feed/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(bodies[static_cast<std::size_t>(std::stoi(req.matches[1]))], "application/rss+xml");
  });
  // Binding here, before the thread starts, makes the port known for the URLs; the thread then
  // only listens.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto feed_url = [&](int f) { return "http://127.0.0.1:" + std::to_string(port) + "/feed/" + std::to_string(f); };

  // The reader alone, beside libxml2 building the same documents' trees.
  Run reader, parser;
  {
    auto start = Clock::now();
    std::size_t items = 0;
    for (const auto& b : bodies) items += vessa::scheduler::extract_feed_items(b).size();
    reader.ms = ms_since(start);
    // A reader that dropped or doubled items would make the timing meaningless, so a wrong total
    // ends the run.
    if (items != static_cast<std::size_t>(feeds) * static_cast<std::size_t>(per_feed)) std::exit(1);
    start = Clock::now();
    // Each tree is freed at once, so the time covers building and freeing but only one tree is
    // held at a time. XML_PARSE_NONET keeps libxml2 from fetching anything over the network.
    for (const auto& b : bodies) xmlFreeDoc(xmlReadMemory(b.data(), static_cast<int>(b.size()), nullptr, nullptr, XML_PARSE_NONET));
    parser.ms = ms_since(start);
  }

  // Ours: the first pass stores every item; the second finds each one known.
  const fs::path db_path = dir / "feeds.sqlite";
  check(vessa::scheduler::prepare_feed_tables(db_path), "prepare");
  {
    // The inner block closes this connection before the pass works on the same file.
    auto db = check(vessa::core::sqlite::Connection::open(db_path), "open");
    for (int f = 0; f < feeds; ++f) {
      check(db.execute("INSERT INTO subscriptions (id, user_id, feed_url) VALUES (?1, 'local', ?2)",
                       {"sub-" + std::to_string(f), feed_url(f)}),
            "subscribe");
    }
  }
  std::uint64_t reported = 0;
  auto emit = [&](std::string_view, const vessa::core::OrderedJson& payload) {
    // Adds up the new_items field of each event, so every payload sent here has to carry it as a
    // number.
    reported += payload["new_items"].get<std::uint64_t>();
  };
  auto pass = [&]() {
    Run run;
    // The mark is reset right before the work, so the peak belongs to this pass and not to the
    // reader test or an earlier pass.
    vessa::bench::reset_peak_memory();
    auto start = Clock::now();
    check(vessa::scheduler::fetch_feeds_at(db_path, emit), "pass");
    run.ms = ms_since(start);
    run.peak_mib = vessa::bench::peak_memory_mib();
    return run;
  };
  const Run first = pass();
  // The count is saved now because the variable is set back to 0 before the second pass.
  const std::uint64_t first_new = reported;
  {
    auto db = check(vessa::core::sqlite::Connection::open(db_path), "open");
    // Clears the fetch times so the feeds count as due; otherwise the second pass could skip them
    // and measure no work.
    check(db.execute("UPDATE subscriptions SET last_fetched_at = NULL"), "due again");
  }
  reported = 0;
  const Run second = pass();

  // Baseline: the same downloads, and as many rows written in one transaction per feed.
  const fs::path base_path = dir / "baseline.sqlite";
  // Table creation stays outside the timing, as it did for the measured passes.
  check(vessa::scheduler::prepare_feed_tables(base_path), "prepare baseline");
  Run baseline;
  {
    vessa::bench::reset_peak_memory();
    // Started before the open, because a feed pass is given only a path and its own opening of the
    // database is in its time too.
    auto start = Clock::now();
    auto db = check(vessa::core::sqlite::Connection::open(base_path), "open");
    for (int f = 0; f < feeds; ++f) {
      vessa::core::http::Request request;
      request.url = feed_url(f);
      auto response = check(vessa::core::http::send(request), "download");
      // A shorter or longer body would mean the baseline had not moved the same bytes, so the run
      // ends.
      if (response.body.size() != bodies[static_cast<std::size_t>(f)].size()) std::exit(1);
      // One transaction per feed: by default 50 commits of 2000 rows each. A commit per row would
      // slow the baseline and flatter the ratios.
      auto tx = check(vessa::core::sqlite::Transaction::begin(db), "begin");
      for (int i = 0; i < per_feed; ++i) {
        const std::string n = std::to_string(i);
        // The values are made up without reading the downloaded XML, so parsing and the search for
        // known items are not part of the baseline.
        check(db.execute("INSERT INTO feed_items (id, subscription_id, title, url, content_snippet, author, "
                         "published_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))",
                         {vessa::core::new_ulid(), "sub-" + std::to_string(f), "Post " + n,
                          "https://blog.example/posts/" + n, std::string(200, 'x'), "Writer",
                          "2024-01-01T10:00:00+00:00"}),
              "insert");
      }
      check(tx.commit(), "commit");
    }
    baseline.ms = ms_since(start);
    baseline.peak_mib = vessa::bench::peak_memory_mib();
  }
  // stop() makes the listening call return, and only then can join() finish. Both must come before
  // the server and the bodies go out of scope, since the thread uses them.
  server.stop();
  serving.join();

  std::printf("feeds %d x %d items = %d items, %.1f MiB of feed text\n", feeds, per_feed, feeds * per_feed,
              static_cast<double>(total_bytes) / (1024.0 * 1024.0));
  std::printf("first pass (all new, %llu stored)   %9.0f ms  peak %7.1f MiB\n",
              static_cast<unsigned long long>(first_new), first.ms, first.peak_mib);
  std::printf("second pass (all known)            %9.0f ms  peak %7.1f MiB\n", second.ms, second.peak_mib);
  std::printf("baseline download + bulk insert    %9.0f ms  peak %7.1f MiB\n", baseline.ms, baseline.peak_mib);
  std::printf("reader alone                       %9.0f ms  (libxml2 tree alone %.0f ms)\n", reader.ms, parser.ms);
  // Above 1 means slower than the baseline: 3000 ms against 2000 ms prints 1.50.
  std::printf("ratio first/baseline %.2f, second/baseline %.2f\n", first.ms / baseline.ms, second.ms / baseline.ms);
  // Any value of the variable, even an empty one, keeps the folder with both databases.
  if (!std::getenv("VESSA_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
