#pragma once
// Runs independent per-item work of a large batch on a few threads; small batches stay inline.
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace vessa::viewpoint_store::rag {

// Calls body(i) for every i in [0, n); body must only touch item i's own output.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  constexpr std::size_t kInlineBelow = 256;
  constexpr unsigned kMaxThreads = 4;  // the machine is shared; a few threads take most of the gain
  unsigned threads = std::min<unsigned>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (n < kInlineBelow || threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::vector<std::thread> workers;
  const std::size_t per = (n + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t begin = t * per, end = std::min(n, begin + per);
    if (begin >= end) break;
    workers.emplace_back([&body, begin, end] {
      for (std::size_t i = begin; i < end; ++i) body(i);
    });
  }
  for (std::size_t i = 0; i < std::min(n, per); ++i) body(i);
  for (auto& worker : workers) worker.join();
}

}  // namespace vessa::viewpoint_store::rag
