/*
 * Unit tests for the updater. They check version comparison over dotted numbers, and the creation
 * of an update manager from a program folder's install.json and a data folder inside a temporary
 * environment.
 */
#include "updates/updater.h"

#include <gtest/gtest.h>

#include "temp_environment.h"
#include "updates/package.h"

namespace {

TEST(VersionOrder, ComparesNumberByNumber) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  // Each dot-separated part is compared as a number. So 0.4.10 beats 0.4.9, and 0.10 beats 0.9.9.
  // Trailing zero parts change nothing, leading zeros are ignored, and parts too long for 64 bits
  // still compare. A part that is empty or holds anything but digits, on either side, makes the
  // candidate not newer.
  const Case cases[] = {
      {"0.4.3", "0.4.2", true},   {"0.4.10", "0.4.9", true},  {"0.10", "0.9.9", true},
      {"1", "0.99.99", true},     {"0.4.2.1", "0.4.2", true}, {"0.4.2", "0.4.2", false},
      {"0.4.2.0", "0.4.2", false}, {"0.4", "0.4.0.0", false}, {"0.4.1", "0.4.2", false},
      {"0.9", "0.10", false},     {"010", "9", true},         {"00.5", "0.5", false},
      {"99999999999999999999999", "9999999999999999999999", true},
      {"1.a", "0.1", false},      {"1..2", "0.1", false},     {"", "0.1", false},
      {"1.", "0.1", false},       {".1", "0.0", false},       {"v2", "1", false},
      {"2", "1.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::is_newer_version(c.candidate, c.installed), c.newer)
      << c.candidate << " over " << c.installed;
}

class ManagerFolders : public TempEnvironment {
 protected:
  std::filesystem::path program_dir() const { return root() / "opt" / "vantorel"; }
  std::filesystem::path data_dir() const { return root() / "local" / "Vantorel"; }
  void SetUp() override {
    TempEnvironment::SetUp();
    std::filesystem::create_directories(program_dir());
  }
  // Each call builds a new manager from the same two folders, so whatever one manager left in
  // data_dir() is seen by the next.
  Result<std::shared_ptr<updater::UpdateManager>> create() {
    return updater::UpdateManager::create(program_dir(), data_dir(),
                                          std::make_unique<SignedSource>("https://127.0.0.1:1", "", ""));
  }
};

TEST_F(ManagerFolders, OnlyAnInstalledCopyHasAManager) {
  EXPECT_FALSE(create());
  // Manifests are refused when they have no id, an empty id, a version with a non-numeric part, or
  // a JSON array in place of an object.
  for (const char* manifest : {"{}", R"({"id":"","version":"1"})", R"({"id":"v","version":"1.x"})", "[1]"}) {
    write_text(program_dir() / "install.json", manifest);
    EXPECT_FALSE(create()) << manifest;
  }
  write_text(program_dir() / "install.json", R"({"id":"vantorel","version":"0.4.2","channel":"stable"})");
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(manager.value()->installed().id, "vantorel");
  EXPECT_EQ(manager.value()->installed().channel, "stable");
}

TEST_F(ManagerFolders, StagingIdIsRandomAndKept) {
  write_text(program_dir() / "install.json", R"({"id":"vantorel","version":"0.4.2","channel":""})");
  auto first = create();
  ASSERT_TRUE(first) << first.error();
  const std::string id = first.value()->staging_id();
  // The id is 32 characters long and is kept in data_dir()/update-staging-id. A second manager
  // reads the same id back, and removing the file makes the next manager draw a new one.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(create().value()->staging_id(), id);
  std::filesystem::remove(data_dir() / "update-staging-id");
  EXPECT_NE(create().value()->staging_id(), id);
}

}  // namespace
