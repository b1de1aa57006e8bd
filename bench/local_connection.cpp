// What one local_connection costs on an existing, current file (folder check, schema batch, the
// column checks, then the caller's own open), beside a bare sqlite3_open_v2 + close of the same file.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "viewpoint_store/database.hpp"

namespace {

// Gives the mean, so a few slow calls raise the figure. The count must be at least 1, which main
// ensures, because it is the divisor.
template <class F>
double micros_per_call(int iterations, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) body();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const auto dir = std::filesystem::temp_directory_path() / ("vessa-bench-conn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "knowledge.sqlite";
  // The file is prepared before either loop, so both open an existing database and neither pays
  // for creating it.
  if (auto ready = vessa::viewpoint_store::ensure_local_database(path); !ready) {
    std::fprintf(stderr, "setup failed: %s\n", ready.error().c_str());
    return 1;
  }

  bool failed = false;
  const double baseline = micros_per_call(iterations, [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      failed = true;
    // Runs after a failed open too: SQLite may hand back a handle that must still be closed, and
    // closing a null one does nothing.
    sqlite3_close_v2(db);
  });
  const double ours = micros_per_call(iterations, [&] {
    // The connection goes out of scope at the end of each call, so its release is timed as well,
    // like the close in the baseline.
    auto connection = vessa::viewpoint_store::local_connection(path.string());
    if (!connection) failed = true;
  });

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Tested after the clean-up, so a failed run leaves no folder behind and prints no figures.
  if (failed) {
    std::fprintf(stderr, "an open failed\n");
    return 1;
  }
  std::printf("iterations: %d\n", iterations);
  std::printf("baseline sqlite3_open_v2+close: %10.1f us/call\n", baseline);
  std::printf("local_connection:               %10.1f us/call  (%.1fx baseline)\n", ours, ours / baseline);
  return 0;
}
