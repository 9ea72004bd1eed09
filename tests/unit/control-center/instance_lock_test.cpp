/*
 * Checks the named instance lock. The lock file lives in the folder named by XDG_RUNTIME_DIR. A
 * second acquire of the same name reports AlreadyRunning while another name still succeeds.
 * Leaving scope deletes the file and frees the name. With the variable unset, the lock goes into
 * the data folder, and a variable that names a missing folder gives Failed. The fixture restores
 * the caller's XDG_RUNTIME_DIR before the base class tears down.
 */
#include <stdlib.h>

#include "temp_environment.h"
#include "win.h"

namespace {

// Also keeps the caller's runtime folder, which these tests change.
class InstanceLockTest : public TempEnvironment {
 protected:
  void SetUp() override {
    TempEnvironment::SetUp();
    // saved_ stays empty when the variable was unset, so TearDown unsets it again rather than
    // leaving it set to an empty value.
    if (const char* value = getenv("XDG_RUNTIME_DIR")) saved_ = value;
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    TempEnvironment::TearDown();
  }

 private:
  std::optional<std::string> saved_;
};
using Outcome = win::InstanceLock::Outcome;

TEST_F(InstanceLockTest, OneHolderPerNameUntilItGoes) {
  set_env("XDG_RUNTIME_DIR", root() / "run");
  // The runtime folder must exist beforehand; the second test shows that a missing one makes
  // acquire fail.
  std::filesystem::create_directories(root() / "run");
  {
    auto first = win::InstanceLock::acquire("instance");
    EXPECT_EQ(first.outcome(), Outcome::Acquired);
    EXPECT_EQ(first.path(), root() / "run" / "Vantorel-instance.lock");
    // Refused while `first` is still alive, so the guard holds even inside one process.
    EXPECT_EQ(win::InstanceLock::acquire("instance").outcome(), Outcome::AlreadyRunning);
    EXPECT_EQ(win::InstanceLock::acquire("test").outcome(), Outcome::Acquired) << "each mode has its own guard";
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "run" / "Vantorel-instance.lock")) << "the file goes with it";
  EXPECT_EQ(win::InstanceLock::acquire("instance").outcome(), Outcome::Acquired) << "released with its holder";
}

TEST_F(InstanceLockTest, WithoutARuntimeFolderTheDataFolderHoldsIt) {
  unsetenv("XDG_RUNTIME_DIR");
  auto lock = win::InstanceLock::acquire("preview");
  EXPECT_EQ(lock.outcome(), Outcome::Acquired);
  EXPECT_EQ(lock.path(), win::data_folder() / "Vantorel-preview.lock");
  set_env("XDG_RUNTIME_DIR", root() / "missing");
  // The data folder is used only when the variable is unset; a set variable naming a missing
  // folder fails instead of falling back.
  EXPECT_EQ(win::InstanceLock::acquire("preview").outcome(), Outcome::Failed);
}

}  // namespace
