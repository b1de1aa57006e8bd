/*
 * Passes each request for a model asset, library or data folder to the matching desktop_shell
 * function and returns the answer as an optional. Nothing is stored here, and an empty optional
 * means that the item was not found.
 */
#include "viewpoint_store/rag/asset_paths.hpp"

#include "desktop_shell/base/app_paths.hpp"
#include "desktop_shell/base/model_assets.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
std::optional<std::string> as_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}
}  // namespace

std::optional<std::string> tokenizer_asset_path() { return as_text(desktop_shell::detect_ort_tokenizer_path()); }
std::optional<std::string> embedding_model_path() { return as_text(desktop_shell::detect_ort_model_path()); }
std::optional<std::string> runtime_library_path() { return as_text(desktop_shell::detect_ort_runtime_dylib_path()); }
std::optional<std::string> sqlite_vec_found_path() { return as_text(desktop_shell::detect_sqlite_vec_path()); }
std::optional<std::filesystem::path> app_data_dir() {
  // A root that cannot be resolved becomes an empty optional, so callers must check before using
  // the path.
  auto root = desktop_shell::app_root_dir();
  if (!root) return std::nullopt;
  return *root;
}
}  // namespace vessa::viewpoint_store::rag
