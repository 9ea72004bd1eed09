/*
 * Test fixture that gives each test a fresh folder made by mkdtemp and points LOCALAPPDATA,
 * XDG_CONFIG_HOME, XDG_DATA_HOME and HOME at subfolders of it. SetUp saves each variable's old
 * value through keep_env before overwriting it; TearDown puts the saved values back, unsets those
 * that were absent, then deletes the whole folder. The subfolders themselves are not created;
 * write_text creates parent folders when a file is written.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Gives each test its own data, config and home folders, so that nothing
// reaches the user's real settings, log or autostart entries.
class TempEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/vantorel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) keep_env(name);
    set_env("LOCALAPPDATA", root_ / "local");
    set_env("XDG_CONFIG_HOME", root_ / "config");
    set_env("XDG_DATA_HOME", root_ / "data");
    set_env("HOME", root_ / "home");
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }

  // The variable gets its value back when the test ends.
  void keep_env(const char* name) {
    const char* value = getenv(name);
    // nullopt records that the variable was unset, so TearDown removes it instead of setting it to
    // an empty value.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  static void set_env(const char* name, const std::filesystem::path& value) { setenv(name, value.c_str(), 1); }

  const std::filesystem::path& root() const { return root_; }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
