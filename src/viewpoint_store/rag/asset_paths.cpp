#include "viewpoint_store/rag/asset_paths.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
// Until the shared finders are wired in: the product variable, then the generic one, when the file exists.
std::optional<std::string> env_file(const char* product, const char* generic) {
  for (const char* name : {product, generic}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string trimmed(core::text::trim(value));
    if (trimmed.empty()) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(trimmed, ec)) return trimmed;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> tokenizer_asset_path() { return env_file("VESSA_ORT_TOKENIZER_PATH", "ORT_TOKENIZER_PATH"); }
std::optional<std::string> embedding_model_path() { return env_file("VESSA_ORT_MODEL_PATH", "ORT_MODEL_PATH"); }
std::optional<std::string> runtime_library_path() { return env_file("VESSA_ORT_DYLIB_PATH", "ORT_DYLIB_PATH"); }
std::optional<std::string> sqlite_vec_found_path() { return std::nullopt; }
std::optional<std::filesystem::path> app_data_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / "Library" / "Application Support" / "vessamark";
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return std::filesystem::path(data) / "vessamark";
  return std::nullopt;
}
}  // namespace vessa::viewpoint_store::rag
