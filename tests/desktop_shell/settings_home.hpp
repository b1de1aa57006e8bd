/*
 * Gives each test a new temporary folder as HOME and deletes it afterwards. A derived fixture
 * calls this SetUp before it resolves a settings path.
 */
#pragma once
// A private HOME for tests of the settings store, and the settings file inside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"

class SettingsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/vessa-settings-XXXXXX";
    home_ = mkdtemp(pattern);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path root() const { return home_ / "Library" / "Application Support" / "vessamark"; }
  std::filesystem::path file() const { return root() / "desktop-shell.json"; }
  // An unreadable or missing file gives the same empty text as an empty one.
  std::string file_text() const {
    auto text = vessa::core::files::read_file(file());
    return text ? *text : std::string();
  }
  void put_file(const std::string& text) {
    std::filesystem::create_directories(root());
    std::ofstream(file(), std::ios::binary) << text;
  }

  std::filesystem::path home_;
};
