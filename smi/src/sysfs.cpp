#include "sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "number.hpp"
#include "text.hpp"

namespace smi {

Path join(std::string_view dir, std::string_view name) {
    Path path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append("/").append(name);
    return path;
}

Path pci_function_dir(const Bdf& bdf) { return join(PCI_DEVICES_DIR, to_string(bdf)); }

Result<void> visit_dir(const Path& dir, DirEntryVisitor visit, void* context) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SmiError::io_error(dir, errno));
    alignas(dirent64) char buffer[16384];
    for (;;) {
        const ssize_t size = ::getdents64(fd, buffer, sizeof buffer);
        // A failure part way through ends the listing with what was read so far.
        if (size <= 0) break;
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            visit(context, name, entry->d_type);
        }
    }
    ::close(fd);
    return {};
}

Result<std::vector<DirEntry>> list_dir(const Path& dir) {
    std::vector<DirEntry> entries;
    TRY(for_each_dir_entry(dir, [&](std::string_view name, unsigned char type) {
        entries.push_back({std::string(name), type});
    }));
    return entries;
}

// Closes `fd` and returns the error of the system call that failed on it.
static std::unexpected<SmiError> close_and_fail(int fd, const Path& path, int error) {
    ::close(fd);
    return std::unexpected(SmiError::io_error(path, error));
}

Result<std::string> read_file(const Path& path) {
    // Non-blocking, so that a FIFO without a writer reads as empty instead of
    // waiting for one; regular files and attributes ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(SmiError::io_error(path, errno));
    // Attribute files are at most a page; the kernel reports their size as 4096
    // whatever they hold, so read until end of file instead of asking. Each
    // read goes to a page on the stack first, so that the usual attribute
    // costs one allocation of just its bytes.
    char page[4096];
    std::string content;
    for (;;) {
        const ssize_t got = ::read(fd, page, sizeof page);
        if (got < 0) {
            if (errno == EINTR) continue;
            return close_and_fail(fd, path, errno);
        }
        if (got == 0) break;
        content.append(page, got);
        if (content.size() > MAX_FILE_SIZE) return close_and_fail(fd, path, EFBIG);
    }
    ::close(fd);
    return content;
}

Result<void> write_file(const Path& path, std::string_view content) {
    // Non-blocking only while opening: a FIFO without a reader then fails at
    // once instead of waiting for one, while a reader that takes its time is
    // still waited for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return std::unexpected(SmiError::io_error(path, errno));
    if (::fcntl(fd, F_SETFL, 0) < 0) return close_and_fail(fd, path, errno);
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return close_and_fail(fd, path, errno);
        }
        content.remove_prefix(put);
    }
    ::close(fd);
    return {};
}

bool exists(const Path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

Result<Path> canonical_path(const Path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return std::unexpected(SmiError::io_error(path, errno));
    return Path(resolved.get());
}

Result<std::string> read_sysfs_attr(const Path& path) {
    auto content = TRY(read_file(path));
    if (!is_valid_utf8(content))
        return std::unexpected(SmiError::io_error(path, "stream did not contain valid UTF-8"));
    const auto text = trim_white_space(content);
    if (text.empty()) return std::unexpected(SmiError::parse("empty attribute: " + to_text_lossy(path)));
    // Trimmed in place, keeping the one allocation of the read.
    const std::size_t begin = text.data() - content.data(), size = text.size();
    content.erase(begin + size).erase(0, begin);
    return content;
}

std::optional<std::uint16_t> parse_sysfs_hex_u16(std::string_view text) {
    std::string_view digits = trim_white_space(text);
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    return parse_int<std::uint16_t>(digits, 16);
}

std::optional<std::uint16_t> read_sysfs_hex_u16(const Path& path) {
    const auto text = read_sysfs_attr(path);
    if (!text) return std::nullopt;
    return parse_sysfs_hex_u16(*text);
}

bool is_driver_bound(const Bdf& bdf) { return exists(join(pci_function_dir(bdf), "driver")); }

}  // namespace smi
