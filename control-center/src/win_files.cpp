// The file services of the platform layer that the screenshots and the log
// need: the private temporary folder, a rename that may keep an existing
// target, and a lock on a file shared by several processes.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "win.h"

namespace win {
namespace fs = std::filesystem;

ErrorText rename_file(const fs::path& from, const fs::path& to, bool replace_existing) {
  if (replace_existing) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error_text(errno);
    return std::nullopt;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  // File systems without the flag: a hard link never replaces either.
  if (errno != EINVAL && errno != ENOSYS) return os_error_text(errno);
  if (::link(from.c_str(), to.c_str()) != 0) return os_error_text(errno);
  ::unlink(from.c_str());
  return std::nullopt;
}

FileLock::FileLock(int fd) : fd_(fd) {
  int result;
  while ((result = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  held_elsewhere_ = result != 0 && errno == EWOULDBLOCK;
}

FileLock::~FileLock() {
  if (!held_elsewhere_) ::flock(fd_, LOCK_UN);
}

bool names_open_file(const fs::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
         named.st_ino == open_file.st_ino;
}

Result<fs::path> temp_folder() {
  using R = Result<fs::path>;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return R::ok(runtime);
  const char* shared = std::getenv("TMPDIR");
  const fs::path folder =
      fs::path(shared && *shared == '/' ? shared : "/tmp") / ("vantorel-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return R::fail(folder.string() + ": " + os_error_text(errno));
  // Whoever made it, it must be ours and no one else's: the link is not
  // followed, and an open folder is closed.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return R::fail(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return R::fail(folder.string() + ": " + os_error_text(ENOTDIR));
  if (info.st_uid != ::getuid()) return R::fail(folder.string() + ": belongs to another user");
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return R::fail(folder.string() + ": " + os_error_text(errno));
  return R::ok(folder);
}

}  // namespace win
