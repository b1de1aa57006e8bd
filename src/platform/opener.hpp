#pragma once
// Shows a file or folder with the desktop's default application (xdg-open), like macOS `open`.
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace vessa::platform {
// Starts `xdg-open` with the path made absolute (so it can never read as an option), without a
// shell; does not wait, and the child is reaped in the background. Fails when it cannot start.
core::Status open_with_default_application(const std::filesystem::path& path);

// The same, with the standard streams inherited, then waits for the opener to finish, at most
// `longest`: its exit status (-1 when a signal ended it), or nothing when it is still running then.
// An opener that stays (one that runs the application in its place) is left running and reaped in
// the background, so a caller is never held longer than that. Fails with the system's text when it
// cannot start.
core::Result<std::optional<int>> open_and_wait(const std::filesystem::path& path, std::chrono::milliseconds longest);
}  // namespace vessa::platform
