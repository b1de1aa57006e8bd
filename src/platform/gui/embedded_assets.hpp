#pragma once
// The front-end's files, Brotli-compressed at build time and linked into the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessa::platform::gui {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/app.js"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

struct ServedAsset {
  std::string path;  // the file actually served
  std::string mime_type;
  std::string body;  // decompressed
};

// The file for a request path (query and fragment ignored); any path that is no file gets
// "/index.html", because the front-end routes its screens on the client.
std::optional<ServedAsset> serve_asset(std::string_view request_path);
std::string mime_type_for(std::string_view path);

}  // namespace vessa::platform::gui
