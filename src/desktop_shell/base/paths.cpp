#include "desktop_shell/base/paths.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "desktop_shell/base/settings.hpp"
#include "platform/opener.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;

core::Result<DesktopActionResult> desktop_open_path(const std::string& path) {
  fs::path target = normalize_path(path);
  std::error_code ec;
  auto status = fs::status(target, ec);
  if (ec || status.type() == fs::file_type::not_found || target.empty()) return core::fail("目标路径不存在。");
  // Revealing, never running: a file is shown through the folder that holds it.
  fs::path shown = fs::absolute(target, ec);
  if (ec) return core::fail("目标路径不存在。");
  if (status.type() != fs::file_type::directory) shown = shown.parent_path();
  // The opener's own answer decides. One still running after a few seconds has taken over the
  // showing itself, and the window is not held longer for it.
  auto opened = platform::open_and_wait(shown, std::chrono::seconds(5));
  if (!opened) return core::fail(opened.error());
  if (*opened && **opened != 0) return core::fail("当前路径暂时无法打开。");
  return DesktopActionResult{true, "已打开缓存目录。"};
}

namespace {
// The path with every folder above it resolved (links included); the last component stays as named, so a
// link is judged by where it lies, not where it points.
fs::path resolved_location(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return {};
  return parent / absolute.filename();
}

bool strictly_inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) return p != path.end();  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

std::vector<fs::path> deletable_roots() {
  std::vector<fs::path> roots;
  std::error_code ec;
  if (auto state = read_shell_state(); state && !state->storage.cache_path.empty()) {
    fs::path cache = fs::weakly_canonical(normalize_path(state->storage.cache_path), ec);
    if (!ec) roots.push_back(cache);
  }
  if (auto root = app_root_dir()) {
    ec.clear();
    fs::path data = fs::weakly_canonical(*root, ec);
    if (!ec) roots.push_back(data);
  }
  return roots;
}
}  // namespace

core::Result<DesktopActionResult> desktop_delete_paths(const std::vector<std::string>& paths) {
  std::vector<fs::path> existing;
  const auto roots = deletable_roots();
  for (const auto& text : paths) {
    fs::path path = normalize_path(text);
    std::error_code ec;
    if (path.empty() || fs::status(path, ec).type() == fs::file_type::not_found || ec) continue;
    fs::path where = resolved_location(path);
    bool allowed = false;
    for (const auto& root : roots) allowed = allowed || strictly_inside(where, root);
    if (!allowed) return core::fail("只能清理缓存目录或应用数据目录中的路径：" + core::text::lossy_utf8(text));
    existing.push_back(std::move(path));
  }
  std::uint64_t deleted = 0;
  for (const auto& path : existing) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (ec || type == fs::file_type::not_found) continue;
    if (type == fs::file_type::directory)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
    ++deleted;
  }
  return DesktopActionResult{true, "已清理 " + std::to_string(deleted) + " 个缓存文件。"};
}

}  // namespace vessa::desktop_shell
