// A background pass that throws is logged and leaves its thread able to run the next pass.
#include "scheduler/schedulers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {
using vessa::scheduler::run_guarded_pass;

TEST(GuardedPass, WhatAPassThrowsIsLoggedWithItsTagAndTheNextPassRuns) {
  int passes = 0;
  auto work = [&] {
    ++passes;
    if (passes == 1) throw std::runtime_error("feed store gone");
    if (passes == 2) throw 42;  // not an std::exception
  };
  ::testing::internal::CaptureStderr();
  const bool first = run_guarded_pass("feed-scheduler", work);
  const bool second = run_guarded_pass("feed-scheduler", work);
  const bool third = run_guarded_pass("feed-scheduler", work);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(third);
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(log, "[feed-scheduler] Error: feed store gone\n[feed-scheduler] Error: unknown exception\n");
}
}  // namespace
