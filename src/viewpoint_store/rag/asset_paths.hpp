#pragma once
// Where the search finds its model assets: a thin seam over the asset finders, which run anew on
// every call and never fail.
#include <filesystem>
#include <optional>
#include <string>

namespace vessa::viewpoint_store::rag {
std::optional<std::string> tokenizer_asset_path();
std::optional<std::string> embedding_model_path();
std::optional<std::string> runtime_library_path();
std::optional<std::string> sqlite_vec_found_path();
// The per-user data folder, when it can be resolved.
std::optional<std::filesystem::path> app_data_dir();
}  // namespace vessa::viewpoint_store::rag
