/*
 * Gives a test its own folder under the system's temporary directory: the constructor creates it,
 * path() hands it out, and the destructor deletes it with everything inside.
 */
#pragma once
// A fresh folder per test, removed afterwards.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace vessa::test {

class StoreTempDir {
 public:
  StoreTempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("vessa-store-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~StoreTempDir() {
    // With an error_code a failed removal is reported there and ignored, instead of throwing out
    // of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StoreTempDir(const StoreTempDir&) = delete;
  StoreTempDir& operator=(const StoreTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vessa::test
