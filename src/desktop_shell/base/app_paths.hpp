#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace vessa::desktop_shell {

// The per-user data folder: "$HOME/Library/Application Support/vessamark", or
// "$XDG_DATA_HOME/vessamark" when HOME is unset or empty. Computes the path only; creates nothing.
// Fails with "failed to resolve application data directory" when neither is set.
core::Result<std::filesystem::path> app_root_dir();

}  // namespace vessa::desktop_shell
