// Build-time tool: compresses the front-end's files with Brotli and writes them as C++ arrays.
// Usage: vessa-embed-assets OUTPUT.cpp ROOT FILE...
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// The whole output is built in memory first, so a file that cannot be read or compressed ends the
// run with 1 before OUTPUT.cpp is touched.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp ROOT FILE...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = std::filesystem::weakly_canonical(argv[2]);
  std::ostringstream out;
  out << "// Generated at build time from the front-end's files.\n"
         "#include \"platform/gui/embedded_assets.hpp\"\n\nnamespace vessa::platform::gui {\nnamespace {\n";
  std::vector<std::string> entries;
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path file = std::filesystem::weakly_canonical(argv[i]);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the bytes used, so the loop below stops
    // at packed_size and not at packed.size().
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "cannot compress %s\n", argv[i]);
      return 1;
    }
    // The files start at argv[3], so that one becomes asset0 and argv[4] becomes asset1.
    const std::string name = "asset" + std::to_string(i - 3);
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) out << "\n";
      // Without the cast a byte would be streamed as a character: 65 would come out as A.
      out << static_cast<unsigned>(packed[b]) << ",";
    }
    out << "};\n";
    // With ROOT web, the file web/js/app.js becomes /js/app.js, with forward slashes on any
    // platform.
    std::string web_path = "/" + std::filesystem::relative(file, root).generic_string();
    // A row holds the web path, the array's name, the compressed size and the original size, in
    // that order.
    entries.push_back("{\"" + web_path + "\", " + name + ", " + std::to_string(packed_size) + ", " +
                      std::to_string(data.size()) + "}");
  }
  out << "}  // namespace\n\nconst EmbeddedAsset kEmbeddedAssets[] = {\n";
  for (const auto& entry : entries) out << "    " << entry << ",\n";
  // An array of unknown bound needs at least one element, so an empty list gets a placeholder row.
  // The count written below is still 0.
  if (entries.empty()) out << "    {\"\", nullptr, 0, 0},\n";
  out << "};\nconst std::size_t kEmbeddedAssetCount = " << entries.size() << ";\n\n}  // namespace vessa::platform::gui\n";
  const std::string text = out.str();
  // Rewrite only on change, so an unchanged front-end does not relink the program.
  std::ifstream old(argv[1], std::ios::binary);
  // A missing output file reads as an empty string, which differs from the text, so the first run
  // writes it.
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous != text) {
    std::ofstream target(argv[1], std::ios::binary | std::ios::trunc);
    target << text;
    if (!target) return 1;
  }
  return 0;
}
