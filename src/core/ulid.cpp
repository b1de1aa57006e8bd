#include "core/ulid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vessa::core {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator an identifier could collide; stopping is safer than guessing.
      std::fputs("[ulid] Error: no random source\n", stderr);
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Raised in a forked child, so that no thread there hands out bytes its parent also holds: two
// processes would otherwise make the same ids.
std::atomic<unsigned> fork_generation{0};

void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The kernel's random bytes taken a few hundred ids at a time, each byte used once: a sync that makes
// a hundred thousand ids would otherwise spend a system call on every one.
class RandomBuffer {
 public:
  void take(unsigned char* out, std::size_t size) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || used_ + size > sizeof bytes_) {
      fill_random(bytes_, sizeof bytes_);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out, bytes_ + used_, size);
    // Bytes handed out are not kept around.
    std::memset(bytes_ + used_, 0, size);
    used_ += size;
  }

 private:
  unsigned char bytes_[4000];
  std::size_t used_ = sizeof bytes_;
  unsigned generation_ = 0;
};

void take_random(unsigned char* out, std::size_t size) {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, note_fork) == 0; }();
  if (!registered) return fill_random(out, size);
  thread_local RandomBuffer buffer;
  buffer.take(out, size);
}

}  // namespace

std::string new_ulid() {
  static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) &
            0xFFFFFFFFFFFFull;
  unsigned char random[10];
  take_random(random, sizeof random);

  // 128 bits: 48 of time, then 80 random; written as 26 groups of five bits, the first holding three.
  unsigned __int128 value = static_cast<unsigned __int128>(ms) << 80;
  for (int i = 0; i < 10; ++i) value |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = alphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return out;
}

}  // namespace vessa::core
