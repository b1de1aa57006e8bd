#pragma once
// Shows a file or folder with the desktop's default application (xdg-open), like macOS `open`.
#include <filesystem>

#include "core/result.hpp"

namespace vessa::platform {
// Starts `xdg-open` with the path made absolute (so it can never read as an option), without a
// shell; does not wait, and the child is reaped in the background. Fails when it cannot start.
core::Status open_with_default_application(const std::filesystem::path& path);
}  // namespace vessa::platform
