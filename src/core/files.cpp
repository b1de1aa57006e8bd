#include "core/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace vessa::core::files {

void UniqueFd::reset(int fd) noexcept {
  // Not retried on EINTR: Linux frees the descriptor even then, and a retry could close another's.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  const int closed = ::close(release());
  if (closed != 0) return fail(os_error_text(errno));
  return {};
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return fail(os_error_text(errno));
  std::string data;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

std::string random_suffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only matters against other writers; O_EXCL still catches a clash.
    auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes));
    std::memcpy(bytes, &seed, sizeof bytes);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ".{name}." when the temporary's whole name fits the folder's name limit (the watcher knows our own
// writes by that prefix); otherwise the name is cut on a character boundary so that the temporary
// still fits, whatever the length of the final name.
std::string temporary_stem(const std::filesystem::path& folder, const std::string& name) {
  constexpr std::size_t kSuffix = 12 + 4;  // random_suffix() and ".tmp"
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  const std::size_t room = static_cast<std::size_t>(limit) > kSuffix + 3 ? static_cast<std::size_t>(limit) - kSuffix - 2 : 1;
  if (name.size() <= room) return "." + name + ".";
  std::size_t end = std::min(room, static_cast<std::size_t>(32));
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return "." + name.substr(0, end) + "~";
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::optional<std::filesystem::perms> mode) {
  if (!path.has_filename()) return fail(os_error_text(EISDIR));
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  // Without a mode the temporary is created 0666 so the process's umask gives the usual permissions;
  // with one it starts private and gets the mode before anything else can open it.
  mode_t create_mode = mode ? 0600 : 0666;
  const std::string stem = temporary_stem(folder, path.filename().string());
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder / (stem + random_suffix() + ".tmp");
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    if (!fd && errno != EEXIST && errno != EINTR) return fail(os_error_text(errno));
  }
  if (!fd) return fail(os_error_text(EEXIST));

  auto abandon = [&](Status failure) {
    fd.reset();
    ::unlink(temp.c_str());
    return failure;
  };

  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode) & 07777) != 0) return abandon(fail(os_error_text(errno)));
  if (auto written = write_all(fd.get(), data); !written) return abandon(std::move(written));
  if (::fsync(fd.get()) != 0) return abandon(fail(os_error_text(errno)));
  // The data is only known to be on disk once the close succeeded too.
  if (auto closed = fd.close(); !closed) return abandon(std::move(closed));
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(fail(os_error_text(errno)));

  // Make the rename itself durable; a failure here no longer puts the data at risk, so it is not
  // reported: the new content is in place either way.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace vessa::core::files
