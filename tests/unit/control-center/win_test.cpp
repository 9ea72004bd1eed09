/*
 * Tests of the platform helpers on a POSIX system, inside a temporary environment. They cover
 * choosing the data folder from environment variables, creating private folders and files, sealing
 * data with a key file, writing autostart entries as desktop files, and replacing files whole.
 */
#include "win.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_environment.h"

namespace {

class Win : public TempEnvironment {
 protected:
  // Keeps only the permission bits, masked with 0777, so 0700 compares directly. A failed stat is
  // reported as a failure and returns 0 from the zeroed struct.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }
  std::filesystem::path key_path() const { return root() / "config" / "Vantorel" / "seal.key"; }
};

TEST_F(Win, DataFolderNeverFallsBackToTheTemporaryFolder) {
  EXPECT_EQ(win::data_folder(), root() / "local" / "Vantorel");
  // An unset or empty LOCALAPPDATA falls through to the XDG data folder. A relative XDG_DATA_HOME
  // is ignored just like an unset one, and both fall back to home/.local/share.
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(win::data_folder(), root() / "data" / "Vantorel");
  set_env("LOCALAPPDATA", "");
  EXPECT_EQ(win::data_folder(), root() / "data" / "Vantorel");
  set_env("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(win::data_folder(), root() / "home" / ".local" / "share" / "Vantorel");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(win::data_folder(), root() / "home" / ".local" / "share" / "Vantorel");
}

TEST_F(Win, NewFoldersArePrivate) {
  std::filesystem::create_directory(root() / "existing");
  std::filesystem::permissions(root() / "existing", std::filesystem::perms(0755));
  // Only the folders this call creates get 0700. Repeating the call on an existing folder
  // succeeds, and a file anywhere on the path gives the system error text.
  ASSERT_EQ(win::create_folders(root() / "existing" / "a" / "b"), std::nullopt);
  EXPECT_EQ(mode_of(root() / "existing"), 0755u);  // folders that were there stay as they were
  EXPECT_EQ(mode_of(root() / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(root() / "existing" / "a" / "b"), 0700u);
  EXPECT_EQ(win::create_folders(root() / "existing" / "a"), std::nullopt);
  write_text(root() / "file", "x");
  EXPECT_EQ(win::create_folders(root() / "file"), "Not a directory");
  EXPECT_EQ(win::create_folders(root() / "file" / "below"), "Not a directory");
}

TEST_F(Win, SealRoundTripWithPrivateKey) {
  EXPECT_FALSE(win::unprotect_data(std::string(40, 'x'), "entropy"));
  EXPECT_FALSE(std::filesystem::exists(key_path()));  // unsealing never creates a key

  auto first = win::protect_data("0042", "entropy");
  auto second = win::protect_data("0042", "entropy");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  // Four payload bytes plus 28 more: 12 bytes for the fresh nonce and 16 others. A second seal of
  // the same text differs, and the plain text never appears in the result.
  EXPECT_EQ(first.value().size(), 12u + 4u + 16u);
  EXPECT_NE(first.value(), second.value());  // a fresh nonce each time
  EXPECT_EQ(first.value().find("0042"), std::string::npos);
  // The first seal creates a 32-byte key readable only by its owner, inside a 0700 folder.
  EXPECT_EQ(std::filesystem::file_size(key_path()), 32u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);

  EXPECT_EQ(win::unprotect_data(first.value(), "entropy").value(), "0042");
  EXPECT_EQ(win::unprotect_data(second.value(), "entropy").value(), "0042");
  auto empty = win::protect_data("", "entropy");
  ASSERT_TRUE(empty);
  EXPECT_EQ(win::unprotect_data(empty.value(), "entropy").value(), "");
}

TEST_F(Win, UnsealFailsCleanly) {
  auto sealed = win::protect_data("0042", "entropy");
  ASSERT_TRUE(sealed);
  const std::string blob = sealed.value();
  // Flipping one bit at either end of each part, and in the last byte, must each fail with a
  // non-empty error.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{15}, size_t{16}, blob.size() - 1}) {
    std::string changed = blob;
    changed[at] ^= 0x01;
    auto result = win::unprotect_data(changed, "entropy");
    EXPECT_FALSE(result) << "byte " << at;
    EXPECT_FALSE(result.error().empty());
  }
  // The entropy must match exactly, case included. A blob one byte short or one byte long fails
  // too.
  EXPECT_FALSE(win::unprotect_data(blob, "Entropy"));
  EXPECT_FALSE(win::unprotect_data(blob, ""));
  EXPECT_FALSE(win::unprotect_data(blob.substr(0, blob.size() - 1), "entropy"));
  EXPECT_FALSE(win::unprotect_data(blob + "x", "entropy"));

  // A 31-byte key is refused for both sealing and unsealing. Once the key is removed, unsealing
  // gives the system's text for the missing file.
  write_text(key_path(), std::string(31, 'k'));
  EXPECT_FALSE(win::unprotect_data(blob, "entropy"));
  EXPECT_FALSE(win::protect_data("0042", "entropy"));  // a damaged key is not silently replaced
  std::filesystem::remove(key_path());
  auto missing = win::unprotect_data(blob, "entropy");
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(Win, AutostartEntryQuotesTheProgramPath) {
  auto key = win::open_run_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key.value().folder, root() / "config" / "autostart");
  EXPECT_FALSE(win::query_run_value("Vantorel"));

  // The path holds spaces, %, quotes, $, backquotes and a backslash. The expected Exec value
  // quotes the whole path, doubles the % and puts doubled backslashes before each of the others,
  // exactly as the raw string spells it.
  const std::filesystem::path program = "/opt/My Apps/50% \"off\" $HOME `x` back\\slash/vantorel";
  ASSERT_EQ(win::set_run_value(key.value(), "Vantorel", program), std::nullopt);
  const std::string expected_exec = R"("/opt/My Apps/50%% \\"off\\" \\$HOME \\`x\\` back\\\\slash/vantorel")";
  EXPECT_EQ(
      read_text(key.value().folder / "Vantorel.desktop"),
      "[Desktop Entry]\nType=Application\nName=Vantorel\nExec=" + expected_exec + "\nX-GNOME-Autostart-enabled=true\n");
  // query_run_value returns the Exec value as stored, still quoted and escaped, not the original
  // path.
  EXPECT_EQ(win::query_run_value("Vantorel").value(), expected_exec);
  // The entry is written through a .tmp file, which must not remain afterwards.
  EXPECT_FALSE(std::filesystem::exists(key.value().folder / "Vantorel.desktop.tmp"));

  ASSERT_EQ(win::delete_run_value(key.value(), "Vantorel"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key.value().folder / "Vantorel.desktop"));
  // Deleting an entry that is already gone still reports success.
  EXPECT_EQ(win::delete_run_value(key.value(), "Vantorel"), std::nullopt);
}

TEST_F(Win, AutostartValueReadLimits) {
  const auto entry = root() / "config" / "autostart" / "Vantorel.desktop";
  // An Exec value of 4096 bytes is read, one of 4097 bytes is refused, and an entry without any
  // Exec line reads as no value.
  write_text(entry, "[Desktop Entry]\nExec=" + std::string(4096, 'x') + "\n");
  EXPECT_TRUE(win::query_run_value("Vantorel"));
  write_text(entry, "[Desktop Entry]\nExec=" + std::string(4097, 'x') + "\n");
  EXPECT_FALSE(win::query_run_value("Vantorel"));
  write_text(entry, "[Desktop Entry]\nName=Vantorel\n");
  EXPECT_FALSE(win::query_run_value("Vantorel"));
}

TEST_F(Win, ReplaceFileIsPrivateAndWhole) {
  const auto target = root() / "file.txt";
  write_text(target, "old");
  // The replaced file ends with mode 0600 and the new content, and the temporary file is gone.
  ASSERT_EQ(win::replace_file(target, root() / "file.txt.tmp", "new"), std::nullopt);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(root() / "file.txt.tmp"));
  // read_file errors are the bare system text, with no path added.
  EXPECT_EQ(win::read_file(root() / "missing").error(), "No such file or directory");
}

}  // namespace
