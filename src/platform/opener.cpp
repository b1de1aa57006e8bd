#include "platform/opener.hpp"

#include "core/process.hpp"

namespace vessa::platform {

core::Status open_with_default_application(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return core::fail(ec.message());
  return core::process::spawn_detached({"xdg-open", absolute.string()});
}

}  // namespace vessa::platform
