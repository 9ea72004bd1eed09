/*
 * Writes whole files and records the paths that program_file_create made itself, so
 * program_files_remove deletes only those. Files that already existed, and files written by
 * program_file_write, are left in place. A mutex guards the shared path list, so calls may come
 * from several threads.
 */
#include "program_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex created_lock;
std::vector<std::string> created;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Any error other than EINTR fails the write. A zero-byte write also fails it, so the loop
        // cannot spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_to(int fd, const std::string &path, std::string_view bytes) {
    if (fd < 0) {
        printf("Failed to open file %s\n", path.c_str());
        return false;
    }
    bool written = write_all(fd, bytes);
    close(fd);
    return written;
}

}  // namespace

bool program_file_create(const std::string &path, std::string_view bytes) {
    // O_EXCL succeeds only when this call made the file, and only then is the path recorded for
    // removal.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::lock_guard lock(created_lock);
        created.push_back(path);
    } else if (errno == EEXIST) {
        // An existing file is truncated and overwritten but not recorded, so program_files_remove
        // keeps it.
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    return write_to(fd, path, bytes);
}

bool program_file_write(const std::string &path, std::string_view bytes) {
    return write_to(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), path, bytes);
}

void program_files_remove() {
    std::lock_guard lock(created_lock);
    for (const auto &path : created) remove(path.c_str());
    created.clear();
}
