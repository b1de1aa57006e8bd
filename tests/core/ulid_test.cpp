/*
 * Checks the ids from new_ulid: their shape, their order over time and their uniqueness across
 * threads and a fork. An id is 26 characters, ten for the time in milliseconds and sixteen random
 * ones. The tests treat these two parts separately, decoding the first and comparing the second
 * between processes.
 */
#include "core/ulid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

const std::string kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reads the first ten characters as base 32 digits, highest first; a character's index in
// kAlphabet is its value, so a prefix ending in "10" after zeros gives 32.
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
  // Within one millisecond the random part would decide the order, so the clock has to move on
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = vessa::core::new_ulid();
  EXPECT_LT(first, second);

  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(vessa::core::new_ulid());
  EXPECT_EQ(seen.size(), 10000u);
}

// Ids made side by side on several threads, each drawing on its own store of random bytes.
TEST(Ulid, NoneRepeatAcrossThreads) {
  std::mutex lock;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> made;
      for (int i = 0; i < 5000; ++i) made.push_back(vessa::core::new_ulid());
      // Taken only after the ids are made, so the threads really generate side by side.
      std::lock_guard guard(lock);
      seen.insert(made.begin(), made.end());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 20000u);
}

// A forked child must not make the ids its parent makes next from random bytes they both hold.
TEST(Ulid, ForkedChildDrawsFreshRandomness) {
  (void)vessa::core::new_ulid();  // the parent's store of random bytes is in use
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string made;
    // Dropping the ten time characters matters: differing times would hide equal random parts.
    for (int i = 0; i < 8; ++i) made += vessa::core::new_ulid().substr(10);
    const bool written = ::write(pipe_ends[1], made.data(), made.size()) == static_cast<ssize_t>(made.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(vessa::core::new_ulid().substr(10));
  std::string from_child(8 * 16, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. With the parent's write end closed, a child that
  // dies early brings end of file here, not a hang.
  while (got < from_child.size()) {
    const ssize_t n = ::read(pipe_ends[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, from_child.size());
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(parent.contains(from_child.substr(static_cast<std::size_t>(i) * 16, 16))) << i;
  }
}

}  // namespace
