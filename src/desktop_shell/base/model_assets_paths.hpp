#pragma once
// Path helpers of the model-asset files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

#if __has_include("desktop_shell/base/app_paths.hpp")
#include "desktop_shell/base/app_paths.hpp"
#else
namespace vessa::desktop_shell {
core::Result<std::filesystem::path> app_root_dir();
}
#endif

namespace vessa::desktop_shell {
// The parent of a path; nothing for an empty path or a root alone ("m.onnx" has the empty parent).
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);
// The last component, when it is a name and valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);
std::optional<std::string> utf8_file_stem(const std::filesystem::path& path);
// Exact, case-sensitive extension test ("onnx" matches "m.onnx", not "m.ONNX" nor ".onnx").
bool has_extension(const std::filesystem::path& path, std::string_view extension);
// Parents compared component by component; two paths without a parent count as equal.
bool same_parent(const std::filesystem::path& a, const std::filesystem::path& b);
}  // namespace vessa::desktop_shell
