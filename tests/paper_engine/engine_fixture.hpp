#pragma once
// Shared pieces of the paper-engine job tests: a private store root, a recording event sink, a
// loopback HTTP server, and small stored papers.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "paper_engine/jobs.hpp"
#include "paper_engine/store.hpp"
#include "paper_fs.hpp"
#include "support/pdf_objects.hpp"

namespace paper_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The store root is fixed at first use for the process; HOME points at a private folder first.
inline const fs::path& engine_root() {
  static const fs::path root = [] {
    static TempDir home;  // removed when the test program exits
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VESSA_PAPER_WORKER", VESSA_BINARY_DIR "/vessa-desktop", 1);
    return vessa::paper_engine::store::root();
  }();
  return root;
}

struct Event {
  std::string name;
  vessa::core::OrderedJson payload;
};

// Records every event; waits for a job's done event.
class EventLog {
 public:
  vessa::paper_engine::jobs::Emit sink() {
    return [this](std::string_view name, const vessa::core::OrderedJson& payload) {
      std::lock_guard guard(mutex_);
      events_.push_back({std::string(name), payload});
      changed_.notify_all();
    };
  }
  // The done payload of the job, or null after the time limit.
  vessa::core::OrderedJson wait_done(const std::string& job_id, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    vessa::core::OrderedJson found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == "paper-engine-done" && e.payload["jobId"] == job_id) {
          found = e.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // "stage completed/total" of every progress event, in order.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "paper-engine-progress") continue;
      out.push_back(e.payload["stage"].get<std::string>() + " " + std::to_string(e.payload["completed"].get<std::uint64_t>()) +
                    "/" + std::to_string(e.payload["total"].get<std::uint64_t>()));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Waits until the runner has forgotten its job (the done event comes just before).
inline bool wait_idle(std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (vessa::paper_engine::jobs::busy()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
};

// A stored paper made of the minimum files: source.html, meta.json and blocks.json.
inline fs::path store_paper(const std::string& key, const std::string& blocks = "[]", const std::string& language = "en") {
  engine_root();
  fs::path dir = *vessa::paper_engine::store::paper_dir(key);
  fs::remove_all(dir);
  spit(dir / "source.html", "<html><img src=\"{{PAPER_ASSET_BASE}}/assets/a.png\"></html>");
  vessa::paper_engine::store::PaperMeta meta;
  meta.pages = 1;
  meta.language = language;
  meta.engine = "builtin";
  spit(dir / "meta.json", meta.to_json());
  spit(dir / "blocks.json", blocks);
  spit(dir / "original.pdf", "%PDF-1.4 test");
  return dir;
}

// A one-page PDF with a large title line and smaller body lines (Helvetica), with a valid xref table.
inline std::string text_pdf(const std::string& title, const std::vector<std::string>& lines) {
  std::string content = "BT /F1 20 Tf 72 720 Td (" + title + ") Tj ET\n";
  int y = 680;
  for (const auto& line : lines) {
    content += "BT /F1 11 Tf 72 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
    y -= 16;
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return vessa::testing::pdf_of_objects(objects);
}

}  // namespace paper_test
