#include <cstdio>

int main() {
  std::fprintf(stderr, "assayer: not built yet\n");
  return 2;
}
