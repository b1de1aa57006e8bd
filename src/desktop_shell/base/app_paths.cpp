#include "desktop_shell/base/app_paths.hpp"

#include <cstdlib>

namespace vessa::desktop_shell {

namespace {
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}
}  // namespace

core::Result<std::filesystem::path> app_root_dir() {
  // The same layout as on macOS, so a data folder copied between machines is found as it is.
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / "Library" / "Application Support" / "vessamark";
  }
  if (const char* data = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(data) / "vessamark";
  return core::fail("failed to resolve application data directory");
}

}  // namespace vessa::desktop_shell
