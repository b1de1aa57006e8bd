#include "lib/app.hpp"

#include <cstdio>

namespace vessa::lib {
int run(int, char**) {
  std::fprintf(stderr, "vessa-desktop: the window is not built yet\n");
  return 1;
}
}  // namespace vessa::lib
