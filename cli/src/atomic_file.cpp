#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvina {

// The error of the system call that just failed, after the temporary file
// (if any) is gone.
static smi::SmiError failed(const std::string& path, int fd, const std::string& temp) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!temp.empty()) unlink(temp.c_str());  // a failed removal leaves only a hidden file, ignoring
    return smi::SmiError::io_error(path, error);
}

static bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        content.remove_prefix(std::size_t(n));
    }
    return true;
}

smi::Result<void> replace_file(const std::string& path, std::string_view content) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Hidden, and without the file's extension: a runtime watching the
    // directory loads only names that end in .json or .yaml.
    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(failed(path, -1, ""));
    // mkostemp makes the file private; a CDI file is for every user's runtime.
    if (fchmod(fd, 0644) != 0 || !write_all(fd, content) || fsync(fd) != 0)
        return std::unexpected(failed(path, fd, temp));
    if (close(fd) != 0) return std::unexpected(failed(path, -1, temp));
    if (rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(failed(path, -1, temp));
    // The rename itself reaches the disk with the directory.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || fsync(dir_fd) != 0) return std::unexpected(failed(path, dir_fd, ""));
    close(dir_fd);
    return {};
}

}  // namespace tarvina
