#include "host/runners/shared_library_runner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/runners/descriptor_runner.h"

namespace kestrovaine::host {
namespace {

std::string loaderMessage() {
    const char* message = dlerror();
    return message != nullptr ? message : "no message from the loader";
}

std::runtime_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// A fresh in-memory copy of the file, opened by the loader as a file of its own. The loader knows
// the copy by its /proc/self/fd name, so the descriptor stays open (in copyFd) as long as the copy
// is loaded: a later copy must never get the same name.
void* loadPrivateCopy(const std::filesystem::path& library, int& copyFd) {
    const FileDescriptor source(open(library.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw systemError("cannot open", library);
    struct stat status {};
    if (fstat(source.get(), &status) != 0) throw systemError("cannot read", library);
    FileDescriptor copy(memfd_create("libkestrovaine.so", MFD_CLOEXEC));
    if (copy.get() < 0) throw systemError("cannot make an in-memory copy of", library);
    off_t offset = 0;
    while (offset < status.st_size) {
        const ssize_t sent = sendfile(copy.get(), source.get(), &offset,
                                      static_cast<size_t>(status.st_size - offset));
        if (sent <= 0) throw systemError("cannot copy", library);
    }
    const std::string copyPath = "/proc/self/fd/" + std::to_string(copy.get());
    dlerror();
    void* handle = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load a private copy of " + library.string() + ": " +
                                 loaderMessage());
    }
    copyFd = copy.release();
    return handle;
}

void* loadInNewNamespace(const std::filesystem::path& library) {
    dlerror();
    void* handle = dlmopen(LM_ID_NEWLM, library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load " + library.string() +
                                 " into a link-map namespace of its own: " + loaderMessage() +
                                 " (each instance takes one of glibc's 15 namespaces and static "
                                 "thread-local storage for its own C library)");
    }
    return handle;
}

struct WritableSearch {
    const link_map* map;
    std::span<std::byte> found;
};

// The loaded copy's writable memory past its read-only-after-relocation part: its .data and .bss,
// which is where the module keeps all of its state (the library needs nothing but libc and libm,
// whose state lives elsewhere).
int findWritable(dl_phdr_info* info, size_t, void* data) {
    auto& search = *static_cast<WritableSearch*>(data);
    if (info->dlpi_addr != search.map->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search.map->l_name) != 0) {
        return 0;
    }
    const auto page = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    ElfW(Addr) begin = 0;
    ElfW(Addr) end = 0;
    ElfW(Addr) relroEnd = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
            begin = info->dlpi_addr + segment.p_vaddr;
            end = begin + segment.p_memsz;
        } else if (segment.p_type == PT_GNU_RELRO) {
            // The loader protects the pages wholly inside this range.
            relroEnd = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
        }
    }
    begin = std::max(begin, relroEnd);
    if (end > begin) {
        search.found = {reinterpret_cast<std::byte*>(begin), static_cast<size_t>(end - begin)};
    }
    return 1;
}

// Empty where the copy is not among the objects the loader lists (those of other namespaces).
std::span<std::byte> writableMemory(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    WritableSearch search{map, {}};
    dl_iterate_phdr(findWritable, &search);
    return search.found;
}

class SharedLibraryRunner final : public DescriptorRunner {
  public:
    SharedLibraryRunner(const std::filesystem::path& library, Isolation isolation) {
        handle_ = isolation == Isolation::privateCopy ? loadPrivateCopy(library, copyFd_)
                                                      : loadInNewNamespace(library);
        dlerror();
        const auto* header = static_cast<const AlgorithmHeader*>(dlsym(handle_, "algorithmHeader"));
        if (header == nullptr) {
            const std::string message = loaderMessage();
            unload();
            throw std::runtime_error(library.string() +
                                     " has no descriptor algorithmHeader: " + message);
        }
        if (header->endMarker != algorithmEndMarker || header->initEntry == nullptr ||
            header->processEntry == nullptr) {
            char marker[16];
            std::snprintf(marker, sizeof marker, "0x%08X", header->endMarker);
            unload();
            throw std::runtime_error(library.string() +
                                     ": the descriptor is not a module's (end marker " + marker +
                                     ", or an entry point missing)");
        }
        state_ = writableMemory(handle_);
        attach(*header);
    }

    std::span<std::byte> stateMemory() override { return state_; }

    ~SharedLibraryRunner() override { unload(); }
    SharedLibraryRunner(const SharedLibraryRunner&) = delete;
    SharedLibraryRunner& operator=(const SharedLibraryRunner&) = delete;

  private:
    void unload() {
        dlclose(handle_);
        if (copyFd_ >= 0) close(copyFd_);
    }

    void* handle_ = nullptr;
    int copyFd_ = -1;
    std::span<std::byte> state_;
};

}  // namespace

std::unique_ptr<Runner> makeSharedLibraryRunner(const std::filesystem::path& library,
                                                Isolation isolation) {
    return std::make_unique<SharedLibraryRunner>(library, isolation);
}

}  // namespace kestrovaine::host
