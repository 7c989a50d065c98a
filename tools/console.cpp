/*
 * Puts a file in place in one step, so a reader sees the old content or the complete new one, and
 * compares paths by the file they lead to.
 */
#include "tools/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrovaine::tools {

namespace fs = std::filesystem;

void writeFileAtomically(const fs::path& path, const std::string& content) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // mkstemp replaces the six X in place. Staying in the target's folder keeps the rename on one
    // file system.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create a file in '" + folder.string() +
                                 "': " + std::strerror(errno));
    }
    // mkstemp creates the file as 0600, and umask can be read only by setting it. With a mask of
    // 022 the file gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // errno is saved before close can change it.
    const int error = done == content.size() ? 0 : errno;
    if (::close(fd) != 0 || error != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(error));
    }
    std::error_code renameError;
    fs::rename(temporary, path, renameError);
    if (renameError) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write '" + path.string() + "': " + renameError.message());
    }
}

bool sameFile(const fs::path& a, const fs::path& b) {
    // With an error code, a path that does not exist gives false instead of throwing.
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace kestrovaine::tools
