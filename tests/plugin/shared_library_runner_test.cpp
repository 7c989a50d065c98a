#include "host/runners/shared_library_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/plugin_support.h"
#include "tests/support/temp_folder.h"

namespace kestrovaine {
namespace {

using host::Isolation;
using ::testing::AnyOf;
using ::testing::HasSubstr;

const std::filesystem::path library = KESTROVAINE_LIBRARY;

std::string loadError(const std::filesystem::path& path, Isolation isolation) {
    try {
        host::makeSharedLibraryRunner(path, isolation);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Bytes stored in the process's in-memory files, and its mappings.
struct Held {
    uint64_t memfdBytes = 0;
    size_t mappings = 0;
};

Held held() {
    Held h;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat status {};
        if (!error && target.rfind("/memfd:", 0) == 0 && stat(entry.path().c_str(), &status) == 0) {
            h.memfdBytes += static_cast<uint64_t>(status.st_blocks) * 512;
        }
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) ++h.mappings;
    return h;
}

// Runs each runner over its own signal and knobs, 64 frames at a time and all in turn, and checks
// that each gives what the module alone gives.
void expectIndependent(std::vector<std::unique_ptr<host::Runner>>& runners, size_t frames) {
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<KnobParams> knobs;
    for (size_t i = 0; i < runners.size(); ++i) {
        inputs.push_back(test::guitarLike(frames, 48000, static_cast<uint32_t>(i)));
        outputs.emplace_back(frames);
        const auto f = static_cast<float>(i % 11) * 10;
        knobs.push_back({f, 100 - f, 50, f / 2, 30});
        runners[i]->init(knobs[i]);
    }
    std::vector<float> block(2 * 64);
    for (size_t at = 0; at + 64 <= frames; at += 64) {
        for (size_t i = 0; i < runners.size(); ++i) {
            for (size_t k = 0; k < 64; ++k) block[2 * k] = inputs[i][at + k];
            runners[i]->process(block, knobs[i]);
            for (size_t k = 0; k < 64; ++k) outputs[i][at + k] = block[2 * k];
        }
    }
    auto native = host::makeNativeRunner();
    for (size_t i = 0; i < runners.size(); ++i) {
        EXPECT_EQ(test::firstDifference(outputs[i],
                                        test::render(*native, inputs[i], 64, knobs[i], false)),
                  -1)
            << "runner " << i;
    }
}

}  // namespace
}  // namespace kestrovaine

namespace kestrovaine::host {
void PrintTo(Isolation isolation, std::ostream* os) {
    *os << (isolation == Isolation::privateCopy ? "private copy" : "namespace of its own");
}
}  // namespace kestrovaine::host

namespace kestrovaine {
namespace {

class SharedLibraryRunner : public ::testing::TestWithParam<Isolation> {};

TEST_P(SharedLibraryRunner, ReadsTheDescriptor) {
    const auto runner = host::makeSharedLibraryRunner(library, GetParam());
    EXPECT_EQ(runner->info().algorithmId, kestrovaineAlgorithmId);
    EXPECT_EQ(runner->info().name, host::makeNativeRunner()->info().name);
}

TEST_P(SharedLibraryRunner, InstancesKeepTheirOwnState) {
    std::vector<std::unique_ptr<host::Runner>> runners;
    runners.push_back(host::makeSharedLibraryRunner(library, GetParam()));
    runners.push_back(host::makeSharedLibraryRunner(library, GetParam()));
    expectIndependent(runners, 24000);
}

TEST_P(SharedLibraryRunner, SaysWhyALibraryDoesNotLoad) {
    const std::filesystem::path bundle = KESTROVAINE_LV2_BUNDLE;
    const struct {
        std::filesystem::path path;
        const char* because;
    } cases[] = {
        {"/nonexistent/libkestrovaine.so", "No such file"},
        {bundle / "manifest.ttl", "invalid ELF header"},
        {bundle / "kestrovaine_lv2.so", "no descriptor algorithmHeader"},
    };
    for (const auto& c : cases) {
        const std::string message = loadError(c.path, GetParam());
        EXPECT_THAT(message, HasSubstr(c.path.string()));
        EXPECT_THAT(message, HasSubstr(c.because));
    }
}

INSTANTIATE_TEST_SUITE_P(Isolations, SharedLibraryRunner,
                         ::testing::Values(Isolation::privateCopy, Isolation::namespaceOfItsOwn),
                         [](const auto& info) {
                             return info.param == Isolation::privateCopy ? "privateCopy"
                                                                         : "namespaceOfItsOwn";
                         });

// Many more copies than there are namespaces, all at once, and copies come and go without
// leaving anything behind.
TEST(PrivateCopies, AsManyAsWanted) {
    std::vector<std::unique_ptr<host::Runner>> runners;
    for (int i = 0; i < 64; ++i) runners.push_back(host::makeSharedLibraryRunner(library));
    expectIndependent(runners, 1280);
    runners.clear();
    const size_t descriptors = openDescriptors();
    for (int i = 0; i < 500; ++i) host::makeSharedLibraryRunner(library);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The copies share one in-memory image of the library's loadable segments, without its debug
// information, for their read-only pages; each holds only the file pages its writable segment
// starts from, and one set of mappings.
TEST(PrivateCopies, HoldOnlyTheirWritablePages) {
    const Held before = held();
    auto first = host::makeSharedLibraryRunner(library);
    const Held one = held();
    std::vector<std::unique_ptr<host::Runner>> more;
    for (int i = 0; i < 16; ++i) more.push_back(host::makeSharedLibraryRunner(library));
    const Held all = held();
    EXPECT_LT(one.memfdBytes - before.memfdBytes, std::filesystem::file_size(library) / 4);
    EXPECT_LE((all.memfdBytes - one.memfdBytes) / more.size(), 16u * 1024);
    EXPECT_LE((all.mappings - one.mappings) / more.size(), one.mappings - before.mappings);
    EXPECT_LE(one.mappings - before.mappings, 6u);
    more.push_back(std::move(first));
    expectIndependent(more, 1280);
}

TEST(PrivateCopies, RefuseALibraryCutShort) {
    const kestrovaine::testing::TempFolder folder;
    const auto path = folder / "libkestrovaine.so";
    for (const size_t size : {size_t{16}, size_t{200}, size_t{4096}}) {
        std::ifstream in(library, std::ios::binary);
        std::string bytes(size, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        const std::string message = loadError(path, Isolation::privateCopy);
        EXPECT_THAT(message, HasSubstr(path.string())) << size;
        EXPECT_THAT(message, AnyOf(HasSubstr("invalid ELF header"), HasSubstr("cut short"),
                                   HasSubstr("past the end of the file")))
            << size;
    }
}

// glibc has 16 link-map namespaces and the program holds the first. Each namespace also loads a
// C library of its own whose thread-local storage comes from a reserve sized at start-up by the
// glibc.rtld.nns tunable (4 by default): with the defaults that reserve runs out first. Run once
// as it is and once with GLIBC_TUNABLES=glibc.rtld.nns=16, where all 15 namespaces can be used.
// Either way running out is a clear error, never a crash.
TEST(Namespaces, RunOutWithAClearError) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool reserveForAll = tunables != nullptr && std::strstr(tunables, "nns=16") != nullptr;
    std::vector<std::unique_ptr<host::Runner>> runners;
    std::string message;
    while (runners.size() < 64) {
        try {
            runners.push_back(host::makeSharedLibraryRunner(library, Isolation::namespaceOfItsOwn));
        } catch (const std::runtime_error& error) {
            message = error.what();
            break;
        }
    }
    if (reserveForAll) {
        EXPECT_EQ(runners.size(), 15u);
        EXPECT_THAT(message, HasSubstr("no more namespaces available"));
    } else {
        // How many fit in the default reserve depends on what the program has loaded already.
        EXPECT_GE(runners.size(), 1u);
        EXPECT_LE(runners.size(), 15u);
        EXPECT_THAT(message, AnyOf(HasSubstr("cannot allocate memory in static TLS block"),
                                   HasSubstr("no more namespaces available")));
    }
    expectIndependent(runners, 640);
}

}  // namespace
}  // namespace kestrovaine
