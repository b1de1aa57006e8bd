/*
 * Looks up a request path in the table of embedded files, decompresses the match in memory and
 * returns it with its MIME type. serve_asset() is the entry point; nothing is cached, so each call
 * decompresses again.
 */
#include "platform/gui/embedded_assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace vessa::platform::gui {
namespace {

// Exact, case-sensitive match over the whole table. The pointer refers to the static table and
// needs no freeing.
const EmbeddedAsset* find_asset(std::string_view path) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
  }
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream that unpacks to
  // more than original_size fails instead of overrunning the buffer.
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  struct Entry {
    const char* suffix;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},       {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},  {".bcmap", "application/octet-stream"},
      {".txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (ends_with(path, entry.suffix)) return entry.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
  // "/assets/app.js?v=2" becomes "/assets/app.js"; with neither mark present the whole path stays.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_asset(path);
  if (asset == nullptr) asset = find_asset("/index.html");
  if (asset == nullptr) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  // Path and type come from the asset found, not from the request: "/settings" without a file of
  // its own is answered as "/index.html" with "text/html".
  return ServedAsset{asset->path, mime_type_for(asset->path), std::move(*body)};
}

}  // namespace vessa::platform::gui
