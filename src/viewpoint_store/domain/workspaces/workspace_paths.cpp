// Regular-file reads and root-bound writes for the workspace operations.
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"

namespace vessa::viewpoint_store::domain {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: with root /w/a, the path /w/a/b matches to the
// root's end and is inside, while /w/ab differs at its second name and is not. A path equal to the
// root counts as inside. Both paths must already be resolved, since links and ".." are compared
// here as plain names.
bool is_inside(const fs::path& real_root, const fs::path& real_path) {
  auto end = std::mismatch(real_root.begin(), real_root.end(), real_path.begin(), real_path.end());
  return end.first == real_root.end();
}

// Fails when the root does not exist, as canonical() needs every component to be there.
core::Result<fs::path> real_root_of(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  return real;
}

}  // namespace

core::Result<std::string> read_regular_file(const fs::path& path) {
  core::files::UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return core::fail(core::files::os_error_text(errno));
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type checked is that of the very file
  // read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return core::fail(core::files::os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return core::fail(core::files::os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return core::fail("not a regular file");
  std::string data;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows or shrinks meanwhile is still read to its end.
  if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::files::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

core::Result<fs::path> workspace_write_target(const fs::path& root, const fs::path& target) {
  auto real_root = real_root_of(root);
  if (!real_root) return core::fail(real_root.error());
  std::error_code ec;
  // Resolves the parent alone, which may not exist yet, so that a link at the last name can still
  // be seen and followed below.
  fs::path folder = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  fs::path place = folder / target.filename();
  if (fs::is_symlink(fs::symlink_status(place, ec))) {
    // A dangling link has no place to check; writing would replace the link itself.
    place = fs::canonical(place, ec);
    if (ec) return core::fail("path escapes workspace");
  }
  // The root itself is refused as well: a write needs a place below it.
  if (!is_inside(*real_root, place) || place == *real_root) return core::fail("path escapes workspace");
  return place;
}

core::Result<fs::path> create_workspace_folder(const fs::path& root, const fs::path& folder) {
  auto real_root = real_root_of(root);
  if (!real_root) return core::fail(real_root.error());
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // A dangling link reads as a missing folder to the resolution above; creating through it would
  // make its target, wherever that is.
  for (fs::path step = folder; !step.empty() && step != root && step != step.parent_path(); step = step.parent_path()) {
    // exists() follows the link, so only links without a target stop here; one to an existing
    // folder is judged by its real place below.
    if (fs::is_symlink(fs::symlink_status(step, ec)) && !fs::exists(step, ec)) return core::fail("path escapes workspace");
  }
  // Unlike a write target, the folder may be the root itself.
  if (!is_inside(*real_root, real)) return core::fail("path escapes workspace");
  fs::create_directories(real, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  return real;
}

}  // namespace vessa::viewpoint_store::domain
