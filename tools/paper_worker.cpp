// vessa-paper-worker --paper-engine-worker parse|map ...: the paper engine's worker steps alone. A
// paper job starts one per conversion; unlike the desktop program, this one loads none of the
// window's libraries (GTK, WebKit and what they bring), whose loading was most of a small job.
#include <cstdio>
#include <string>
#include <vector>

#include "paper_engine/worker.hpp"

int main(int argc, char** argv) {
  if (auto code = vessa::paper_engine::run_if_requested(std::vector<std::string>(argv, argv + argc))) return *code;
  std::fprintf(stderr, "usage: %s --paper-engine-worker parse|map ...\n", argc > 0 ? argv[0] : "vessa-paper-worker");
  return 2;
}
