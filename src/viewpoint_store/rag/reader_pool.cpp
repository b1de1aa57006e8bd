/*
 * Holds idle connections in one process-wide list guarded by a mutex. Taking moves a match out of
 * the list, so a connection has one user at a time until it is handed back.
 */
#include "viewpoint_store/rag/reader_pool.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace vessa::viewpoint_store::rag {
namespace {

// Enough for one large query's readers; each keeps a page cache of its own.
constexpr std::size_t kMostKept = 8;

struct Kept {
  std::string path;
  FileIdentity identity;
  KeptReader reader;
};

std::mutex kept_mutex;
std::deque<Kept> kept;  // oldest first

}  // namespace

std::optional<KeptReader> take_kept_reader(const std::string& path, const FileIdentity& now) {
  std::vector<Kept> stale;  // closed outside the lock
  std::optional<KeptReader> found;
  {
    std::lock_guard lock(kept_mutex);
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->path != path) {
        ++it;
      } else if (it->identity != now) {
        stale.push_back(std::move(*it));
        it = kept.erase(it);
      } else if (!found) {
        // The scan goes on after a match to clear stale entries for this path; further matching
        // entries stay for other callers.
        found = std::move(it->reader);
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  return found;
}

void keep_reader(const std::string& path, const FileIdentity& opened, KeptReader reader) {
  if (core::sqlite::in_transaction(reader.connection)) return;
  // Declared before the lock's block, so the evicted connection closes after the mutex is
  // released.
  std::optional<Kept> dropped;
  {
    std::lock_guard lock(kept_mutex);
    kept.push_back(Kept{path, opened, std::move(reader)});
    if (kept.size() > kMostKept) {
      dropped = std::move(kept.front());
      kept.pop_front();
    }
  }
}

}  // namespace vessa::viewpoint_store::rag
