#include <cstdio>

int main() {
  std::fprintf(stderr, "vessa-invoke: the dispatcher is not built yet\n");
  return 2;
}
