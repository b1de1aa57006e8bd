// vessa-command-types OUTPUT: writes the front-end's command types (TypeScript) from the program's
// command registrations. The file is left untouched when its text is already the same, so the
// front-end steps after it do not run again for nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vessa-command-types OUTPUT\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string text = vessa::lib::typescript_command_types(vessa::lib::command_table());
  {
    std::ifstream existing(out, std::ios::binary);
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == text) return 0;
  }
  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  // Written beside it and renamed, so a reader never sees half a file.
  const std::filesystem::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::fprintf(stderr, "vessa-command-types: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::filesystem::rename(temporary, out, ec);
  if (ec) {
    std::fprintf(stderr, "vessa-command-types: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
