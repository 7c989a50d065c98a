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
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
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

// A program header table read from the file, checked to describe loadable segments of this
// machine's kind that lie within the file.
struct LoadableLayout {
    std::vector<ElfW(Phdr)> segments;  // the PT_LOAD entries
    size_t end = 0;                    // where the last segment's bytes in the file end
};

LoadableLayout readLayout(int fd, const std::filesystem::path& library) {
    struct stat status {};
    if (fstat(fd, &status) != 0) throw systemError("cannot read", library);
    const auto size = static_cast<size_t>(status.st_size);
    ElfW(Ehdr) header{};
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error("cannot load " + library.string() + ": invalid ELF header");
    }
    if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum == 0 || header.e_phoff > size ||
        header.e_phnum * sizeof(ElfW(Phdr)) > size - header.e_phoff) {
        throw std::runtime_error("cannot load " + library.string() +
                                 ": not a shared library of this machine's kind, or cut short");
    }
    std::vector<ElfW(Phdr)> table(header.e_phnum);
    const auto tableBytes = static_cast<ssize_t>(table.size() * sizeof(ElfW(Phdr)));
    if (pread(fd, table.data(), static_cast<size_t>(tableBytes),
              static_cast<off_t>(header.e_phoff)) != tableBytes) {
        throw systemError("cannot read", library);
    }
    LoadableLayout layout;
    for (const ElfW(Phdr) & segment : table) {
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            throw std::runtime_error("cannot load " + library.string() +
                                     ": a segment lies past the end of the file");
        }
        layout.segments.push_back(segment);
        layout.end = std::max<size_t>(layout.end, segment.p_offset + segment.p_filesz);
    }
    if (layout.segments.empty() || header.e_phoff + static_cast<size_t>(tableBytes) > layout.end) {
        throw std::runtime_error("cannot load " + library.string() +
                                 ": its program headers are not in a loadable segment");
    }
    return layout;
}

// The library's loadable segments alone, without what only debuggers and linkers read (debug
// information, symbol tables, section headers): what every private copy starts from, and what
// their read-only pages are mapped from afterwards, so that those pages are held once.
struct LoadableImage {
    LoadableImage(FileDescriptor&& descriptor, LoadableLayout&& layout)
        : fd(std::move(descriptor)), segments(std::move(layout.segments)), size(layout.end) {}
    FileDescriptor fd;
    std::vector<ElfW(Phdr)> segments;
    size_t size;
};

void copyAll(int from, int to, size_t size, const std::filesystem::path& library) {
    off_t offset = 0;
    while (static_cast<size_t>(offset) < size) {
        const ssize_t sent = sendfile(to, from, &offset, size - static_cast<size_t>(offset));
        if (sent <= 0) throw systemError("cannot copy", library);
    }
}

std::shared_ptr<const LoadableImage> makeImage(const std::filesystem::path& library) {
    const FileDescriptor source(open(library.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw systemError("cannot open", library);
    LoadableLayout layout = readLayout(source.get(), library);
    FileDescriptor image(memfd_create("libkestrovaine.so", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (image.get() < 0) throw systemError("cannot make an in-memory copy of", library);
    copyAll(source.get(), image.get(), layout.end, library);
    // The section headers lie past the copy's end: say there are none.
    ElfW(Ehdr) header{};
    if (pread(image.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        throw systemError("cannot read the copy of", library);
    }
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = SHN_UNDEF;
    if (pwrite(image.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        fcntl(image.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
            0) {
        throw systemError("cannot finish the copy of", library);
    }
    return std::make_shared<const LoadableImage>(std::move(image), std::move(layout));
}

// One image per library file for as long as any copy of it is loaded, so that the copies share
// their read-only pages. Taken at load time only, never while audio runs.
std::shared_ptr<const LoadableImage> imageOf(const std::filesystem::path& library) {
    struct stat status {};
    if (stat(library.c_str(), &status) != 0) throw systemError("cannot open", library);
    using Key = std::tuple<dev_t, ino_t, off_t, int64_t, long>;
    const Key key{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                  status.st_mtim.tv_nsec};
    static std::mutex mutex;
    static std::map<Key, std::weak_ptr<const LoadableImage>> images;
    const std::lock_guard lock(mutex);
    std::erase_if(images, [](const auto& entry) { return entry.second.expired(); });
    if (auto image = images[key].lock()) return image;
    auto image = makeImage(library);
    images[key] = image;
    return image;
}

uintptr_t pageDown(uintptr_t at, uintptr_t page) {
    return at & ~(page - 1);
}
uintptr_t pageUp(uintptr_t at, uintptr_t page) {
    return pageDown(at + page - 1, page);
}

// Maps the loaded copy's read-only segments from the shared image in place of the copy's own
// pages, which hold the same bytes, and then frees those pages of the copy: what is left of it
// is the file pages its writable segment starts from. The code is position-independent and
// carries no relocations, so the pages are the same at any address.
void shareReadOnlyPages(void* handle, int copyFd, const LoadableImage& image,
                        const std::filesystem::path& library) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::pair<uintptr_t, uintptr_t>> writableAddresses;
    std::vector<std::pair<uintptr_t, uintptr_t>> writableOffsets;
    for (const ElfW(Phdr) & s : image.segments) {
        if ((s.p_flags & PF_W) == 0) continue;
        writableAddresses.emplace_back(pageDown(s.p_vaddr, page),
                                       pageUp(s.p_vaddr + s.p_memsz, page));
        writableOffsets.emplace_back(pageDown(s.p_offset, page),
                                     pageUp(s.p_offset + s.p_filesz, page));
    }
    const auto overlaps = [](const auto& ranges, uintptr_t begin, uintptr_t end) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [&](const auto& r) { return begin < r.second && r.first < end; });
    };
    for (const ElfW(Phdr) & s : image.segments) {
        const uintptr_t begin = pageDown(s.p_vaddr, page);
        const uintptr_t end = pageUp(s.p_vaddr + s.p_filesz, page);
        if ((s.p_flags & PF_W) != 0 || s.p_memsz != s.p_filesz ||
            overlaps(writableAddresses, begin, end)) {
            continue;
        }
        const int protection =
            ((s.p_flags & PF_R) != 0 ? PROT_READ : 0) | ((s.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
        void* at = reinterpret_cast<void*>(map->l_addr + begin);
        // A failed replacement may leave the range unmapped, so the copy is then never unloaded.
        if (mmap(at, end - begin, protection, MAP_PRIVATE | MAP_FIXED, image.fd.get(),
                 static_cast<off_t>(pageDown(s.p_offset, page))) != at) {
            throw systemError("cannot share the read-only pages of", library);
        }
    }
    for (uintptr_t offset = 0; offset < image.size; offset += page) {
        if (overlaps(writableOffsets, offset, offset + page)) continue;
        fallocate(copyFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(page));
    }
}

// A fresh in-memory copy of the library's loadable segments, opened by the loader as a file of
// its own. The loader knows the copy by its /proc/self/fd name, so the descriptor stays open (in
// copyFd) as long as the copy is loaded: a later copy must never get the same name.
void* loadPrivateCopy(const std::filesystem::path& library, int& copyFd,
                      std::shared_ptr<const LoadableImage>& image) {
    image = imageOf(library);
    FileDescriptor copy(memfd_create("libkestrovaine.so", MFD_CLOEXEC));
    if (copy.get() < 0) throw systemError("cannot make an in-memory copy of", library);
    copyAll(image->fd.get(), copy.get(), image->size, library);
    const std::string copyPath = "/proc/self/fd/" + std::to_string(copy.get());
    dlerror();
    void* handle = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load a private copy of " + library.string() + ": " +
                                 loaderMessage());
    }
    copyFd = copy.release();
    shareReadOnlyPages(handle, copyFd, *image, library);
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
        handle_ = isolation == Isolation::privateCopy ? loadPrivateCopy(library, copyFd_, image_)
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
    std::shared_ptr<const LoadableImage> image_;
    std::span<std::byte> state_;
};

}  // namespace

std::unique_ptr<Runner> makeSharedLibraryRunner(const std::filesystem::path& library,
                                                Isolation isolation) {
    return std::make_unique<SharedLibraryRunner>(library, isolation);
}

}  // namespace kestrovaine::host
