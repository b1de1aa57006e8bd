/*
 * Feeds tables of download chunks to UpdateProgress and compares the fractions its callback
 * receives; each case uses a fresh object, with the chunk calls first and finish last.
 */
#include "desktop_shell/updater.hpp"

#include <gtest/gtest.h>

#include <vector>

using vessa::desktop_shell::UpdateProgress;

TEST(UpdateProgress, OneEventPerNewThousandthThenTheFinalOne) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<double> events;
  };
  std::vector<double> thousandths;
  for (int i = 0; i <= 1000; ++i) thousandths.push_back(i / 1000.0);
  thousandths.push_back(1.0);
  // In the last case 600 of 1000 gives 0.6, 1200 is capped at 1.0, 1800 adds no event, and finish
  // sends 1.0 again.
  Case cases[] = {
      {"two halves", {1000, 1000}, 2000, {0.5, 1.0, 1.0}},
      {"byte by byte", std::vector<std::uint64_t>(10000, 1), 10000, thousandths},
      {"no size", {500, 500}, std::nullopt, {1.0}},
      {"size zero", {500}, 0, {1.0}},
      {"more than announced", {600, 600, 600}, 1000, {0.6, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    std::vector<double> events;
    UpdateProgress progress([&](double fraction) { events.push_back(fraction); });
    for (auto n : c.chunks) progress.chunk(n, c.total);
    progress.finish();
    EXPECT_EQ(events, c.events) << c.what;
  }
}
