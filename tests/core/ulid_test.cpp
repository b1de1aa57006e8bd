#include "core/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

const std::string kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t time_part(const std::string& ulid) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 10; ++i) ms = ms * 32 + kAlphabet.find(ulid[i]);
  return ms;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Ulid, ShapeAndTimePrefix) {
  auto before = now_ms();
  auto id = vessa::core::new_ulid();
  auto after = now_ms();
  ASSERT_EQ(id.size(), 26u);
  for (char c : id) EXPECT_NE(kAlphabet.find(c), std::string::npos) << id;
  EXPECT_LE(id[0], '7');  // 128 bits leave three in the first character
  EXPECT_GE(time_part(id), before);
  EXPECT_LE(time_part(id), after);
}

TEST(Ulid, LaterIdsSortAfterAndNoneRepeat) {
  auto first = vessa::core::new_ulid();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = vessa::core::new_ulid();
  EXPECT_LT(first, second);

  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(vessa::core::new_ulid());
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
