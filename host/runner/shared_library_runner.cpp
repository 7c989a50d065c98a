/*
 * Loads a module library into its own namespace and drives it through the descriptor it exports.
 * The constructor opens the library, finds the descriptor and checks it, and throws if any step
 * fails, so the other methods use the header without testing it again. Knobs and audio then pass
 * straight to the module's entry points. A constant run flag is served from a plain byte, a
 * changing one from a FlagTrap whose read count is kept until the next process call.
 */
#include "host/runner/shared_library_runner.h"

#include <dlfcn.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/runner/flag_trap.h"

namespace kestrovaine::host {
namespace {

std::string loaderMessage() {
    // dlerror hands out the latest error once and clears it, so the pointer is fetched a single
    // time and null is replaced by a fixed text.
    const char* message = dlerror();
    return message != nullptr ? message : "no message from the loader";
}

class SharedLibraryRunner final : public Runner {
  public:
    explicit SharedLibraryRunner(const std::filesystem::path& library) {
        // Drops an error left by an earlier loader call, so that a message reported below belongs
        // to this load.
        dlerror();
        handle_ = dlmopen(LM_ID_NEWLM, library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error("cannot load " + library.string() +
                                     " into a link-map namespace of its own: " + loaderMessage() +
                                     " (each instance needs one namespace; glibc has 15 besides "
                                     "the program's own)");
        }
        dlerror();
        const auto* header = static_cast<const AlgorithmHeader*>(dlsym(handle_, "algorithmHeader"));
        if (header == nullptr) {
            // The message is copied before dlclose, which can replace the loader's error text.
            const std::string message = loaderMessage();
            dlclose(handle_);
            throw std::runtime_error(library.string() + " has no descriptor algorithmHeader: " +
                                     message);
        }
        // The end marker is compared first; the entry pointers are looked at only when it matches.
        if (header->endMarker != algorithmEndMarker || header->initEntry == nullptr ||
            header->processEntry == nullptr) {
            char marker[16];
            // The marker is formatted while the library is still open, because the header lies
            // inside it.
            std::snprintf(marker, sizeof marker, "0x%08X", header->endMarker);
            // A constructor that throws never reaches the destructor, so the handle has to be
            // closed here.
            dlclose(handle_);
            throw std::runtime_error(library.string() +
                                     ": the descriptor is not a module's (end marker " + marker +
                                     ", or an entry point missing)");
        }
        header_ = header;
    }

    ~SharedLibraryRunner() override { dlclose(handle_); }
    SharedLibraryRunner(const SharedLibraryRunner&) = delete;
    SharedLibraryRunner& operator=(const SharedLibraryRunner&) = delete;

    ModuleInfo info() const override {
        return {header_->algorithmId, header_->nameString != nullptr ? header_->nameString : ""};
    }

    void init(const KnobParams& knobs) override { header_->initEntry(&knobs); }

    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        // A frame is two floats: 512 floats make 256 frames, and an odd size throws before the
        // module runs.
        if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
        const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
        if (flag.constant()) {
            // A constant schedule answers each read alike, so the answer for read 0 holds for the
            // whole call and no page faults are needed.
            const uint8_t byte = flag.readsNonZero(0) ? 1 : 0;
            header_->processEntry(frames.data(), frameCount, &knobs, unused, &byte);
            // Reads of a plain byte are not counted; the reset keeps an earlier call's count from
            // being reported for this one.
            reads_.reset();
            return;
        }
        FlagTrap trap([flag](uint32_t read) -> uint8_t { return flag.readsNonZero(read) ? 1 : 0; });
        header_->processEntry(frames.data(), frameCount, &knobs, unused, trap.flag());
        reads_ = trap.reads();
    }

    std::optional<uint32_t> lastFlagReads() const override { return reads_; }

  private:
    void* handle_ = nullptr;
    const AlgorithmHeader* header_ = nullptr;
    std::optional<uint32_t> reads_;
};

}  // namespace

std::unique_ptr<Runner> makeSharedLibraryRunner(const std::filesystem::path& library) {
    return std::make_unique<SharedLibraryRunner>(library);
}

}  // namespace kestrovaine::host
