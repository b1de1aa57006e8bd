/*
 * Supplies what the model-asset tests share: ONNX models generated by a Python script on first
 * use, and scope guards that put environment variables and the working folder back in their
 * destructors. The generated folder lives in a function-local static, so later calls reuse it.
 * Both guards change state of the whole process, so they must be nested and destroyed in reverse
 * order of creation.
 */
#pragma once
// Shared pieces of the model-asset tests: temporary folders, the generated models, the real runtime
// and scoped environment variables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "support/temp_dir.hpp"

namespace vessa::test {
namespace fs = std::filesystem;

using vessa::testing::TempDir;
using vessa::testing::write_text;
using vessa::testing::read_text;

inline fs::path runtime_library() { return fs::path(VESSA_DEPS_DIR) / "libonnxruntime.so.1"; }

// The models of make_models.py, generated once per test process.
inline const fs::path& generated_models() {
  static TempDir dir;
  static bool made = [] {
    auto script = fs::path(VESSA_SOURCE_DIR) / "tests/fixtures/models/make_models.py";
    std::string python = "/usr/bin/python3", script_text = script.string(), out = dir.path().string();
    char* argv[] = {python.data(), script_text.data(), out.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // posix_spawn returns an error number, so 0 is its only success. A failure marks the running
    // test failed but the folder is still returned, and the static keeps the script from being
    // tried again.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "make_models.py failed";
      return false;
    }
    return true;
  }();
  (void)made;
  return dir.path();
}
inline fs::path model(const std::string& name) { return generated_models() / name; }

// Sets (or, with nullopt, unsets) variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its oldest value: from 1, setting 2 and
    // then 3 saves 1 and 2, and the loop writes 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working folder for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() {
    // The overload with an error code keeps the destructor from throwing if the old folder is
    // gone.
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }

 private:
  fs::path old_;
};

}  // namespace vessa::test
