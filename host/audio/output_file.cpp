/*
 * Chooses in the constructor where output bytes go, and makes a finished file visible under its
 * real name only in commit(). Standard output, descriptor names, FIFOs and devices are opened or
 * used directly; for the rest, symlinks are followed and a temporary is opened in the target's
 * folder. The caller writes through fd() and then calls commit(), while destruction without it
 * runs discard() and leaves an existing target as it was. Named temporaries are also listed in a
 * process-wide table that the signal handler reads, and a file lock tells later runs which ones
 * still have a living writer.
 */
#include "host/audio/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "host/audio/audio_file.h"
#include "host/audio/printable.h"

namespace kestrovaine::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view temporaryTag = ".kestrovaine-";
// mkstemp replaces exactly six trailing X characters, and the stale-file sweep relies on the same
// length to recognise a name.
constexpr size_t randomLength = 6;

// Names of the temporaries in flight, for the signal handler: fixed storage, claimed and released
// with atomics, so the handler reads them without locks or allocation.
constexpr int cleanupSlots = 256;
// A slot goes from 0 to 1 to 2 and back to 0. The handler acts on state 2 alone, so it never
// unlinks a half-copied name.
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a name
    char name[PATH_MAX];
};
std::array<CleanupSlot, cleanupSlots> cleanup;

// Restricted to calls allowed in a signal handler. The signal is blocked while its own handler
// runs, so the raised one takes its default action on return.
void removeTemporariesAndDie(int signal) {
    for (auto& slot : cleanup) {
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.name);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installSignalCleanup() {
    static std::once_flag once;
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

// Returns -1 when the name is too long or all slots are taken; output still works then, but a
// signal will not remove that temporary. releaseCleanupSlot accepts the -1.
int claimCleanupSlot(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < cleanupSlots; ++i) {
        int expected = 0;
        // The exchange lets one thread win a slot. The release store of 2 comes after the copy and
        // pairs with the handler's acquire load, so the full name is visible.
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

// Blocks every signal while alive, so that a name is never made without the handler knowing it.
class SignalsHeld {
  public:
    // The mask belongs to the calling thread. A signal sent to it meanwhile stays pending until
    // the destructor restores the earlier mask, which keeps signals blocked that were blocked
    // before.
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

bool isDescriptorName(const std::string& path) {
    // The whole path must match: /dev/fd/3 does, /dev/fd/3x does not.
    static const std::regex names(R"(/dev/(stdout|stderr|fd/\d+)|/proc/(self|\d+)/fd/\d+)");
    return std::regex_match(path, names);
}

bool descriptorSeekable(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // The type is asked before lseek because a character device such as /dev/null can accept a
    // seek without keeping what was written.
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return false;
    return ::lseek(fd, 0, SEEK_CUR) >= 0;
}

// The error comes as an argument so that callers can save errno before cleanup calls overwrite it.
[[noreturn]] void fail(const std::string& path, int error) {
    throw AudioFileError("cannot write " + inQuotes(path) + ": " + std::strerror(error));
}

// Whether the mode bits let this process write the file. Root passes only where some write bit is
// set, as it does for execute bits: a file made read-only stays so unless forced.
bool writeBitsAllow(const std::string& path, const struct stat& status) {
    // For root, faccessat would grant writing even at mode 0444, so the bits are read directly.
    // For others AT_EACCESS tests the effective user, not the real one.
    if (::geteuid() == 0) return (status.st_mode & 0222) != 0;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// A FIFO opened for writing waits for a reader; the wait is said after a second.
int openFifo(const std::string& path, const std::string& name,
             const std::function<void(const std::string&)>& notice) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (true) {
        // With O_NONBLOCK the open fails at once with ENXIO while there is no reader, which leaves
        // room for the notice. The flag is cleared afterwards so that writes wait on a full pipe.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) fail(name, errno);
        if (!told && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
            told = true;
            if (notice) notice("waiting for a reader of FIFO " + inQuotes(name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string randomSuffix() {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The generator is shared by all threads, and drawing from it changes its state.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    const std::lock_guard lock(mutex);
    std::string s(randomLength, 'X');
    // sizeof counts the terminating null, hence the minus one: 62 letters and digits.
    for (auto& c : s) c = letters[generator() % (sizeof letters - 1)];
    return s;
}

// Named temporaries a killed writer left for this output: unlocked (their writer is gone), ours,
// and older than the moment between a temporary's making and its lock.
void removeStaleTemporaries(const fs::path& folder, const std::string& filename) {
    const std::string prefix = "." + filename + std::string(temporaryTag);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dirFd = ::dirfd(dir);
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // For "a.wav" the prefix has 19 characters, so only names of exactly 25 are considered.
        if (name.size() != prefix.size() + randomLength || name.substr(0, prefix.size()) != prefix)
            continue;
        // O_NOFOLLOW refuses a symlink planted under such a name, and O_NONBLOCK keeps the open
        // from hanging on a FIFO.
        const int fd =
            ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {
        }, named{};
        // The lock attempt fails while a writer lives, since openTemporary holds the same lock.
        // The name is looked up again after locking because it may by then have been renamed or
        // given to another file; device and inode must still match the file that was locked.
        const bool stale = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                           status.st_uid == ::geteuid() &&
                           now - std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) >
                               std::chrono::seconds(2) &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           named.st_dev == status.st_dev && named.st_ino == status.st_ino;
        if (stale) ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

std::string temporaryPattern(const std::string& filename) {
    return "." + filename + std::string(temporaryTag) + std::string(randomLength, 'X');
}

OutputFile::OutputFile(const std::string& path, const OutputFileOptions& options)
    : name_(path), options_(options) {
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
    if (isDescriptorName(path)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail(path, errno);
        ownsFd_ = true;
        target_ = path;
        seekable_ = descriptorSeekable(fd_);
        if (!seekable_ && ::isatty(fd_) == 1) {
            // The destructor does not run for a constructor that throws, so the descriptor is
            // closed here.
            discard();
            throw AudioFileError(inQuotes(path) +
                                 " is a terminal: send it into a pipe or a file, or name an "
                                 "output file");
        }
        return;
    }
    fs::path at = path;
    int keepMode = -1;
    // lstat looks at the link itself, so each hop is handled in turn. ENOENT means a free name,
    // which includes the missing target of a dangling link: the file is then made there.
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0) {
            if (errno != ENOENT) fail(path, errno);
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            // Forty links are followed and the next is refused, which ends a loop such as a to b
            // to a.
            if (links == 40)
                throw AudioFileError("cannot write " + inQuotes(path) + ": too many links");
            std::error_code error;
            const fs::path next = fs::read_symlink(at, error);
            if (error)
                throw AudioFileError("cannot write " + inQuotes(path) + ": " + error.message());
            // A relative link counts from the link's own folder: /a/out.wav pointing to b/x.wav
            // becomes /a/b/x.wav.
            at = next.is_absolute() ? next : at.parent_path() / next;
            continue;
        }
        if (S_ISDIR(status.st_mode))
            throw AudioFileError("the output " + inQuotes(path) + " is a folder");
        if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
            fd_ = S_ISFIFO(status.st_mode) ? openFifo(at.string(), path, options_.notice)
                                           : ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) fail(path, errno);
            ownsFd_ = true;
            target_ = at.string();
            seekable_ = descriptorSeekable(fd_);
            if (S_ISCHR(status.st_mode) && ::isatty(fd_) == 1) {
                discard();
                throw AudioFileError(inQuotes(path) +
                                     " is a terminal: send it into a pipe or a file, or name "
                                     "an output file");
            }
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            throw AudioFileError("the output " + inQuotes(path) +
                                 " is neither a file nor a device: not replaced");
        }
        if (options_.noOverwrite) {
            throw AudioFileError("the output " + inQuotes(path) +
                                 " exists: not replaced (--no-overwrite)");
        }
        // Renaming over a file needs permission on its folder, not on the file, so the file's own
        // write bits have to be asked about here.
        if (!options_.force && !writeBitsAllow(at.string(), status)) {
            throw AudioFileError("the output " + inQuotes(path) +
                                 " is write-protected: not replaced (--force replaces it)");
        }
        // Only the permission bits carry over; set-user-ID and similar bits do not.
        keepMode = static_cast<int>(status.st_mode & 0777);
        break;
    }
    target_ = at.string();
    // The temporary must share the target's folder because link and rename cannot cross
    // filesystems. A bare name uses the current folder.
    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    removeStaleTemporaries(folder, at.filename().string());
    openTemporary(folder.string(), keepMode);
}

void OutputFile::openTemporary(const std::string& folder, int keepMode) {
    ownsFd_ = true;
    seekable_ = true;
    // putInPlace() later links the file through /proc/self/fd, so an unnamed file is of no use
    // without it.
    if (options_.unnamedTemporary && ::access("/proc/self/fd", X_OK) == 0) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These three errors mean that O_TMPFILE is not supported here, and the named temporary is
        // tried instead. Others, such as a denied folder, are reported at once.
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw AudioFileError("cannot create a file in " + inQuotes(folder) + ": " +
                                 std::strerror(errno));
        }
        unnamed_ = fd_ >= 0;
    }
    if (!unnamed_) {
        std::string pattern =
            (fs::path(folder) / temporaryPattern(fs::path(target_).filename().string())).string();
        installSignalCleanup();
        int error = 0;
        {
            // Signals stay blocked from the name's creation until its slot is filled. The block
            // closes before the throw below, and errno is saved first because later calls may
            // change it.
            const SignalsHeld held;
            fd_ = ::mkstemp(pattern.data());
            error = errno;
            if (fd_ >= 0) {
                temporary_ = pattern;
                cleanupSlot_ = claimCleanupSlot(temporary_);
                ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
            }
        }
        if (fd_ < 0) {
            throw AudioFileError("cannot create a file in " + inQuotes(folder) + ": " +
                                 std::strerror(error));
        }
    }
    // Held until the descriptor closes, or the process dies: a named temporary that nobody holds
    // is stale.
    ::flock(fd_, LOCK_EX);
    // Both kinds of temporary start out private to their owner; the final mode is set here, before
    // any data are written.
    mode_t mode = 0;
    if (keepMode >= 0) {
        mode = static_cast<mode_t>(keepMode);
    } else {
        // umask can be read only by setting it, hence the pair of calls. A mask of 022 gives a new
        // file mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    discard();
}

// Can be called repeatedly, since each part is reset once released. Closing is enough to free an
// unnamed file; a named one is unlinked before its slot is given up, so the handler knows the name
// for as long as it exists.
void OutputFile::discard() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    unnamed_ = false;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    releaseCleanupSlot(cleanupSlot_);
    cleanupSlot_ = -1;
}

// Links the unnamed file under the target's name: at once where the name is free, else through a
// name of the temporaries' pattern renamed over the old file.
void OutputFile::putInPlace() {
    // This path leads to the open file only while fd_ is open, so commit() calls here before
    // closing.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    // linkat never replaces an existing name but rename does, so a taken target needs the second
    // step below.
    if (errno != EEXIST) fail(name_, errno);
    if (options_.noOverwrite) {
        throw AudioFileError("the output " + inQuotes(name_) +
                             " appeared while rendering: not replaced (--no-overwrite)");
    }
    const fs::path folder =
        fs::path(target_).has_parent_path() ? fs::path(target_).parent_path() : fs::path(".");
    const std::string filename = fs::path(target_).filename().string();
    installSignalCleanup();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string pattern = temporaryPattern(filename);
        // The six X characters are cut off and replaced by a random suffix, so
        // removeStaleTemporaries recognises the name if it is ever left behind.
        const std::string name =
            (folder / (pattern.substr(0, pattern.size() - randomLength) + randomSuffix())).string();
        // This short-lived name has no cleanup slot; blocking signals from the link to the rename
        // protects it instead.
        const SignalsHeld held;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            // A suffix already in use leads to another try, up to a hundred in all.
            if (errno == EEXIST) continue;
            fail(name_, errno);
        }
        if (::rename(name.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            fail(name_, error);
        }
        return;
    }
    fail(name_, EEXIST);
}

void OutputFile::commit() {
    if (unnamed_) {
        try {
            putInPlace();
        } catch (...) {
            discard();
            throw;
        }
        unnamed_ = false;
    }
    // A named temporary is closed before its rename, so a write error that close reports leaves
    // the old file in place. fd_ is cleared at once so that discard() does not close it a second
    // time.
    if (ownsFd_ && fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            const int error = errno;
            discard();
            fail(name_, error);
        }
    }
    if (!temporary_.empty()) {
        int placed = 0;
        if (options_.noOverwrite) {
            // link fails with EEXIST if the target has appeared since the constructor looked,
            // where rename would silently replace it.
            placed = ::link(temporary_.c_str(), target_.c_str());
            if (placed == 0) ::unlink(temporary_.c_str());
        } else {
            placed = ::rename(temporary_.c_str(), target_.c_str());
        }
        if (placed != 0) {
            const int error = errno;
            discard();
            if (error == EEXIST) {
                throw AudioFileError("the output " + inQuotes(name_) +
                                     " appeared while rendering: not replaced (--no-overwrite)");
            }
            fail(name_, error);
        }
        // Cleared so that the destructor has nothing to unlink. The slot is released only after
        // this, so a signal before the rename still removes the temporary.
        temporary_.clear();
    }
    releaseCleanupSlot(cleanupSlot_);
    cleanupSlot_ = -1;
}

}  // namespace kestrovaine::host
