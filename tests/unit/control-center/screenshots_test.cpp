/*
 * Checks the screenshot path. read_ppm parses 8-bit binary PPM headers and pixel data and reports
 * errors as German texts. proposed_screenshot_name and screenshot_target choose a name ending in
 * .png. convert_snapshot writes the PNG through "<name>.partial", which is gone after success and
 * kept when the target may not be replaced. rename_file can refuse to replace a file, and
 * temp_folder uses the runtime folder or a private per-user folder under TMPDIR. SnapshotFiles and
 * TempFolder run inside the temporary environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "screenshots/ppm_reader.h"
#include "screenshots/screenshots.h"
#include "screenshots/snapshot_conversion.h"
#include "temp_environment.h"
#include "win.h"

namespace {

namespace fs = std::filesystem;

// Bytes cycle through 23 values starting at `first`, so pixel data read from a wrong offset
// compares unequal.
std::string bytes_of(size_t count, char first = 'a') {
  std::string pixels(count, '\0');
  for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<char>(first + i % 23);
  return pixels;
}

TEST(PpmReader, HeaderTokensSizesAndPixelData) {
  // 2 × 2 pixels × 3 bytes = 12 bytes.
  const std::string four = bytes_of(12);
  const struct {
    std::string name;
    std::string bytes;
    std::string error;  // empty: read, with the size below
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    size_t pixels_at = 0;
  } cases[] = {
      {"empty file", "", "PPM-Kopf unvollständig"},
      {"three tokens", "P6 2 2 ", "PPM-Kopf unvollständig"},
      {"comment to the end", "P6 2 2 # no line end", "PPM-Kopf unvollständig"},
      {"comment between type and width", "P6\n# made by taviro\n2 2\n255\n" + four, "", 2, 2, 28},
      {"tab, CR and FF separate", "P6\t2\r2\f255\n" + four, "", 2, 2, 11},
      {"bytes after the pixels are ignored", "P6 2 2 255 " + four + "trailer", "", 2, 2, 11},
      {"pixels start one byte after 255", "P6 1 1 255\n\n\x01\x02", "", 1, 1, 11},
      {"one byte short", "P6 2 2 255 " + four.substr(1), "PPM-Daten unvollständig"},
      {"no byte after 255", "P6 1 1 255", "PPM-Daten unvollständig"},
      {"plain PPM", "P3 2 2 255 " + four, "Nur PPM P6 mit 8 Bit wird unterstützt"},
      {"16-bit PPM", "P6 2 2 65535 " + four, "Nur PPM P6 mit 8 Bit wird unterstützt"},
      {"type checked before sizes", "P5 x y 255 ", "Nur PPM P6 mit 8 Bit wird unterstützt"},
      {"width not a number", "P6 2x 2 255 " + four, "Breite ungültig"},
      {"width over 32 bits", "P6 4294967296 1 255 ", "Breite ungültig"},
      {"signed width", "P6 +2 2 255 " + four, "Breite ungültig"},
      {"height not a number", "P6 2 -2 255 " + four, "Höhe ungültig"},
      {"width 0", "P6 0 1 255 ", "Bildgröße ungültig"},
      {"width 16385", "P6 16385 1 255 ", "Bildgröße ungültig"},
      {"height 16385", "P6 1 16385 255 ", "Bildgröße ungültig"},
      {"largest 32-bit width", "P6 4294967295 1 255 ", "Bildgröße ungültig"},
      {"16384 wide", "P6 16384 1 255 " + bytes_of(16384 * 3), "", 16384, 1, 15},
      {"16384 high", "P6 1 16384 255 " + bytes_of(16384 * 3), "", 1, 16384, 15},
      {"token not UTF-8", "P6\xFF 2 2 255 " + four, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"token cut inside a character", "P6 2 2 25\xE2\x82 ", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    const Result<PpmImage> image = read_ppm(c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(image ? std::string("read") : image.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image.value().width, c.width) << c.name;
    EXPECT_EQ(image.value().height, c.height) << c.name;
    // size_t keeps width × height × 3 from wrapping in 32 bits.
    const size_t length = size_t{c.width} * c.height * 3;
    ASSERT_EQ(image.value().pixels.size(), length) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.value().pixels.data()), length),
              c.bytes.substr(c.pixels_at, length))
        << c.name;
  }
}

TEST(ScreenshotNames, ProposedNameAndPngExtension) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 6 is July and the name reads 0703; tm_year counts from 1900.
  local.tm_mon = 6;
  local.tm_mday = 3;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  EXPECT_EQ(proposed_screenshot_name(local), "Vantorel-20260703-140509.png");

  const struct {
    fs::path chosen;
    fs::path saved;
    bool renamed;
  } cases[] = {
      {"/p/foto.png", "/p/foto.png", false},
      {"/p/FOTO.PNG", "/p/FOTO.PNG", false},
      {"/p/foto.Png", "/p/foto.Png", false},
      {"/p/foto", "/p/foto.png", true},
      {"/p/a.jpg", "/p/a.jpg.png", true},
      {"/p/.png", "/p/.png.png", true},  // a hidden file's name, no extension
  };
  for (const auto& c : cases) {
    const ScreenshotTarget target = screenshot_target(c.chosen);
    EXPECT_EQ(target.path, c.saved);
    EXPECT_EQ(target.renamed, c.renamed) << c.chosen;
  }
}

class SnapshotFiles : public TempEnvironment {
 protected:
  fs::path ppm() const { return root() / "shot.ppm"; }
  fs::path png() const { return root() / "out" / "foto.png"; }
  fs::path partial() const { return root() / "out" / "foto.png.partial"; }
  // The 12 pixel bytes are those of a 2 × 2 image.
  void write_ppm(const std::string& header) const { write_text(ppm(), header + bytes_of(2 * 2 * 3)); }
};

TEST_F(SnapshotFiles, ConversionWritesThePngAndLeavesNoPartialFile) {
  write_ppm("P6 2 2 255\n");
  fs::create_directories(png().parent_path());
  // The last argument allows replacing an existing file; with false an existing target is kept.
  const auto saved = convert_snapshot(ppm(), png(), true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), png());
  // The 8-byte PNG signature.
  EXPECT_EQ(read_text(png()).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(fs::exists(ppm()));  // the thread body deletes it

  // The thread body deletes the PPM in every case and posts the result.
  convert_ppm_to_png(ppm(), png(), true);
  EXPECT_FALSE(fs::exists(ppm()));
}

TEST_F(SnapshotFiles, FailuresNameTheCauseAndLeaveNoPartialFile) {
  // A missing PPM gives the system's text; a bad header gives read_ppm's message.
  EXPECT_EQ(convert_snapshot(ppm(), png(), true).error(), "No such file or directory");
  write_ppm("P6 x 2 255\n");
  EXPECT_EQ(convert_snapshot(ppm(), png(), true).error(), "Breite ungültig");
  write_ppm("P6 2 2 255\n");
  // The folder is gone.
  EXPECT_EQ(convert_snapshot(ppm(), png(), true).error(), "No such file or directory");
  // The partial file's name is taken by a folder.
  fs::create_directories(partial());
  // The folder in the way is left untouched and no PNG appears.
  EXPECT_EQ(convert_snapshot(ppm(), png(), true).error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(partial()));
  EXPECT_FALSE(fs::exists(png()));
}

TEST_F(SnapshotFiles, AnExistingFileIsReplacedOnlyWhenTheDialogAskedAboutIt) {
  write_ppm("P6 2 2 255\n");
  write_text(png(), "old picture");
  // Replacing is not allowed: the old picture stays and "File exists" is reported.
  const auto kept = convert_snapshot(ppm(), png(), false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "File exists");
  EXPECT_EQ(read_text(png()), "old picture");
  EXPECT_TRUE(fs::exists(partial()));  // the picture itself is not lost

  // With replacing allowed, the kept partial file is consumed and the old picture replaced.
  ASSERT_TRUE(convert_snapshot(ppm(), png(), true));
  EXPECT_EQ(read_text(png()).substr(1, 3), "PNG");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(SnapshotFiles, RenameWithoutReplacing) {
  write_text(root() / "a", "a");
  write_text(root() / "b", "b");
  // rename_file returns nullopt on success, else the error text; without replacing it refuses an
  // existing target and leaves it unchanged.
  EXPECT_EQ(win::rename_file(root() / "a", root() / "b", false), "File exists");
  EXPECT_EQ(read_text(root() / "b"), "b");
  EXPECT_EQ(win::rename_file(root() / "a", root() / "c", false), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_EQ(read_text(root() / "c"), "a");
  // With replacing allowed, an existing target is overwritten.
  EXPECT_EQ(win::rename_file(root() / "c", root() / "b", true), std::nullopt);
  EXPECT_EQ(read_text(root() / "b"), "a");
}

class TempFolder : public TempEnvironment {
 protected:
  void SetUp() override {
    TempEnvironment::SetUp();
    keep_env("XDG_RUNTIME_DIR");
    keep_env("TMPDIR");
    // With the runtime folder unset and TMPDIR at the root, temp_folder falls back to the per-user
    // folder there.
    unsetenv("XDG_RUNTIME_DIR");
    set_env("TMPDIR", root());
  }
  // The per-user folder carries the numeric user id, e.g. "vantorel-1000".
  fs::path own() const { return root() / ("vantorel-" + std::to_string(getuid())); }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // lstat reads the entry itself, so a link reports its own mode, not its target's.
    return info.st_mode & 0777;
  }
};

TEST_F(TempFolder, RuntimeFolderElsePrivateFolderOfTheUser) {
  set_env("XDG_RUNTIME_DIR", root() / "run");
  // A runtime folder that is set is returned as it is.
  EXPECT_EQ(win::temp_folder().value(), root() / "run");
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(win::temp_folder()) << win::temp_folder().error();
  EXPECT_EQ(win::temp_folder().value(), own());
  EXPECT_EQ(mode_of(own()), 0700u);
  // One that others may open is closed again.
  fs::permissions(own(), fs::perms(0777));
  // Each call checks the folder again and narrows its mode back to 0700.
  ASSERT_TRUE(win::temp_folder());
  EXPECT_EQ(mode_of(own()), 0700u);
}

TEST_F(TempFolder, RefusedWhenPlantedByAnotherUserOrAsALink) {
  fs::create_directory(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", own());
  // The link is not followed: a link in place of the folder is refused as not a directory.
  EXPECT_EQ(win::temp_folder().error(), own().string() + ": Not a directory");
  fs::remove(own());
  fs::create_directory(own());
  if (getuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  // 65534 is a user id other than root's, so the folder now belongs to someone else and is
  // refused.
  ASSERT_EQ(chown(own().c_str(), 65534, 65534), 0);
  EXPECT_EQ(win::temp_folder().error(), own().string() + ": belongs to another user");
}

}  // namespace
