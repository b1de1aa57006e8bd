#include "core/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::string new_ulid() {
  static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) &
            0xFFFFFFFFFFFFull;
  unsigned char random[10];
  fill_random(random, sizeof random);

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
