#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessa::core::files {
// Whole-file read; the error text is the system's, e.g. "No such file or directory (os error 2)".
Result<std::string> read_file(const std::filesystem::path& path);
// The start of the name a write_file_atomic of `name` in `folder` gives its temporary (a random part
// and ".tmp" follow), so that a watcher can tell our own temporaries from a user's files.
std::string temporary_stem(const std::filesystem::path& folder, const std::string& name);

// Writes through a temporary file in the same folder, flushes and renames over the target, so a
// reader never sees a torn file. `mode` (e.g. 0600) applies to the new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::optional<std::filesystem::perms> mode = std::nullopt);
// The system's text for an errno value, in the form "{strerror} (os error {n})".
std::string os_error_text(int error_number);

// Which file a path names: a file put in another's place has another identity under the same path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file `path` names now; no value when nothing can be found there.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Owns one open file descriptor and closes it when it goes, so that every early return closes it too.
// Where the close's result matters (a written file), call close() and check it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (its error unseen) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the one held; the system's error text when the close failed. Nothing held: success.
  Status close();

 private:
  int fd_ = -1;
};
}  // namespace vessa::core::files
