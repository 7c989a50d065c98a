/*
 * Reads a whole image file into memory, turning each failure into an ImageFileError that names the
 * path. The file is opened first and then examined and read through the same descriptor, so the
 * checks apply to the very file that is read, even if the path is replaced meanwhile.
 */
#include "host/pedal/loader/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/pedal/loader/elf_image.h"

namespace kestrovaine::host {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw ImageFileError("'" + path + "' " + why);
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISSOCK(mode)) return "is a socket";
    return "is not a regular file";
}

// Owns an open descriptor and closes it on scope exit, including when a refusal throws. Copying is
// deleted because two owners would close the same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t limit) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because building the message may itself change errno.
        const int e = errno;
        if (e == ENOENT) throw ImageFileError("no such file: '" + path + "'");
        refuse(path, std::string("cannot be opened: ") + std::strerror(e));
    }
    const FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        refuse(path, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, kindOf(st.st_mode) + ", not an image file");
    const auto size = static_cast<uint64_t>(st.st_size);
    // This comes before the buffer is allocated, so the limit also bounds the memory taken.
    if (size > limit)
        refuse(path, "holds " + std::to_string(size) + " bytes, over the limit of " +
                         std::to_string(limit) + " for an image file");
    // One byte more than the size said, so that a file growing while it is read is noticed.
    std::vector<uint8_t> bytes(size + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal arriving before any data was read is no failure, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(path, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // For a size of 10 the buffer holds 11: a file that grew gives 11 and one that shrank gives
    // less than 10.
    if (got != size) refuse(path, "changed size while it was read");
    bytes.resize(got);
    return bytes;
}

}  // namespace kestrovaine::host
