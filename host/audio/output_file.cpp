/*
 * Turns an output name into an open descriptor and settles what becomes of the bytes written to
 * it. Standard output, descriptor names, FIFOs and devices are opened or used directly; for a
 * regular or missing file the constructor makes a hidden temporary, which commit() renames over
 * the target and discard() deletes. The temporary's name is also kept in a process-wide slot table
 * read by a signal handler. A slot is therefore claimed while signals are blocked and released
 * only after the rename or unlink.
 */
#include "host/audio/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

#include "host/audio/audio_file.h"

namespace kestrovaine::host {
namespace {

namespace fs = std::filesystem;

std::string inQuotes(const std::string& path) {
    return "'" + path + "'";
}

// Names of the temporaries in flight, for the signal handler: fixed storage, claimed and released
// with atomics, so the handler reads them without locks or allocation.
constexpr int cleanupSlots = 256;
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a name
    char name[PATH_MAX];
};
std::array<CleanupSlot, cleanupSlots> cleanup;

// Uses only calls allowed in a signal handler. The signal is blocked while its own handler runs,
// so the raised one arrives on return and meets the default action.
void removeTemporariesAndDie(int signal) {
    for (auto& slot : cleanup) {
        // The acquire load pairs with the release store in claimCleanupSlot: state 2 means the
        // whole name is there, while a slot in state 1 may hold half of one.
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.name);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installSignalCleanup() {
    static std::once_flag once;
    // Handlers are looked at once per process, when the first temporary is about to be made.
    std::call_once(once, [] {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            ::sigaction(signal, nullptr, &current);
            // A program that handles the signal itself keeps its handler; an ignored one stays
            // ignored.
            if (current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndDie;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// Returns -1 when the name is too long or all slots are taken. The output still works then, but a
// signal leaves its temporary behind.
int claimCleanupSlot(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < cleanupSlots; ++i) {
        // Reset on each pass, since a failed exchange overwrites it with the state it found.
        int expected = 0;
        if (cleanup[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(cleanup[i].name, name.c_str(), name.size() + 1);
            cleanup[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void releaseCleanupSlot(int slot) {
    if (slot >= 0) cleanup[slot].state.store(0, std::memory_order_release);
}

// The whole name must match: /dev/fd/3 does, /dev/fd/3/x does not.
bool isDescriptorName(const std::string& path) {
    static const std::regex names(R"(/dev/(stdout|stderr|fd/\d+)|/proc/(self|\d+)/fd/\d+)");
    return std::regex_match(path, names);
}

bool descriptorSeekable(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // Some character devices, /dev/null among them, accept lseek without keeping a position, so
    // the type is checked before the offset.
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return false;
    return ::lseek(fd, 0, SEEK_CUR) >= 0;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : name_(path) {
    if (path.empty()) throw AudioFileError("the output name is empty");
    if (path == "-") {
        if (::isatty(STDOUT_FILENO) == 1) {
            throw AudioFileError(
                "standard output is a terminal: send it into a pipe or a file, or name an "
                "output file");
        }
        // ownsFd_ stays false, so neither commit() nor discard() closes standard output.
        fd_ = STDOUT_FILENO;
        seekable_ = descriptorSeekable(fd_);
        return;
    }
    // Has to come before the link walk below: on Linux these names are symlinks, and following one
    // to a regular file would replace that file instead of writing to it.
    if (isDescriptorName(path)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0)
            throw AudioFileError("cannot write " + inQuotes(path) + ": " + std::strerror(errno));
        ownsFd_ = true;
        target_ = path;
        seekable_ = descriptorSeekable(fd_);
        return;
    }
    fs::path at = path;
    // Follows links by hand, since a rename onto the link itself would replace the link. Forty are
    // followed; one more is an error, which also ends a loop of links.
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0) {
            // ENOENT means a new name, or the missing target of a link, which is then created. A
            // missing folder gets here too and fails at mkstemp.
            if (errno != ENOENT) {
                throw AudioFileError("cannot write " + inQuotes(path) + ": " +
                                     std::strerror(errno));
            }
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            if (links == 40)
                throw AudioFileError("cannot write " + inQuotes(path) + ": too many links");
            std::error_code error;
            const fs::path next = fs::read_symlink(at, error);
            if (error)
                throw AudioFileError("cannot write " + inQuotes(path) + ": " + error.message());
            // A relative link counts from the folder it lies in: /a/b/x.wav pointing to ../y.wav
            // becomes /a/b/../y.wav.
            at = next.is_absolute() ? next : at.parent_path() / next;
            continue;
        }
        if (S_ISDIR(status.st_mode))
            throw AudioFileError("the output " + inQuotes(path) + " is a folder");
        if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
            // Opening a FIFO for writing waits here until a reader has opened it.
            fd_ = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                throw AudioFileError("cannot write " + inQuotes(path) + ": " +
                                     std::strerror(errno));
            }
            ownsFd_ = true;
            target_ = at.string();
            seekable_ = descriptorSeekable(fd_);
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            throw AudioFileError("the output " + inQuotes(path) +
                                 " is neither a file nor a device: not replaced");
        }
        break;
    }
    target_ = at.string();
    // The temporary shares the target's folder because rename cannot cross file systems.
    // out/take.wav gets a name like out/.take.wav.Ab12Cd.
    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + at.filename().string() + ".XXXXXX")).string();
    installSignalCleanup();
    // Signals wait while the name is made and registered, so no temporary escapes the handler.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    fd_ = ::mkstemp(pattern.data());
    // Saved at once, before later calls can change errno.
    const int error = errno;
    if (fd_ >= 0) {
        temporary_ = pattern;
        cleanupSlot_ = claimCleanupSlot(temporary_);
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd_ < 0) {
        throw AudioFileError("cannot create a file in " + inQuotes(folder.string()) + ": " +
                             std::strerror(error));
    }
    ownsFd_ = true;
    seekable_ = true;
    // umask can only be read by setting it, so it is put straight back. mkstemp creates files with
    // mode 0600; with a mask of 022 the file ends up as 0644, like one created normally.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
    discard();
}

// Resets each field it acts on, so the destructor finds nothing left to do after a commit() or an
// earlier discard().
void OutputFile::discard() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    // Released after the unlink, so that a signal in between still finds the name.
    releaseCleanupSlot(cleanupSlot_);
    cleanupSlot_ = -1;
}

void OutputFile::commit() {
    if (ownsFd_ && fd_ >= 0) {
        // Some file systems report a failed write only on close, so the result decides whether the
        // target may be replaced. fd_ is cleared first to keep discard() from closing the number
        // again.
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            const int error = errno;
            discard();
            throw AudioFileError("cannot write " + inQuotes(name_) + ": " + std::strerror(error));
        }
    }
    if (!temporary_.empty()) {
        // rename swaps the file in as one step: the target name shows either the old content or
        // the complete new one. If it fails, the old file stays and the temporary is removed.
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            discard();
            throw AudioFileError("cannot write " + inQuotes(name_) + ": " + std::strerror(error));
        }
        // With the name cleared, the destructor has nothing to unlink.
        temporary_.clear();
    }
    releaseCleanupSlot(cleanupSlot_);
    cleanupSlot_ = -1;
}

}  // namespace kestrovaine::host
