#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/runners/runner.h"
#include "module/algorithm.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;

TEST(Descriptor, NameIsElevenCharactersAndANul) {
    const char expected[] = "Kestrovaine";
    static_assert(sizeof expected == 12);
    EXPECT_EQ(std::memcmp(algorithmHeader.nameString, expected, sizeof expected), 0);
    EXPECT_EQ(kestrovaine::host::makeNativeRunner()->info().name, "Kestrovaine");
}

// The desktop library is a second instance of the same sources: reached through its own
// descriptor it gives the same bits as the module linked into this test, and leaves this one's
// state alone. (This holds while the test program does not export its own copy of the entry points,
// as linking it with -rdynamic would.)
class SharedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(KESTROVAINE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }
    void* symbol(const char* name) const { return dlsym(handle_, name); }

    void* handle_ = nullptr;
};

TEST_F(SharedLibrary, DescriptorAndEntriesAreTheLibrarysOwn) {
    const auto* header = static_cast<const AlgorithmHeader*>(symbol("algorithmHeader"));
    ASSERT_NE(header, nullptr);
    EXPECT_NE(header, &algorithmHeader);
    EXPECT_EQ(reinterpret_cast<void*>(header->initEntry), symbol("KestrovaineInit"));
    EXPECT_EQ(reinterpret_cast<void*>(header->processEntry), symbol("KestrovaineProcess"));
    EXPECT_EQ(header->algorithmId, 0x0300000Fu);
    EXPECT_EQ(header->endMarker, 0xFFAA55AAu);
    EXPECT_STREQ(header->nameString, "Kestrovaine");
}

TEST_F(SharedLibrary, GivesTheSameBitsAsTheLinkedModule) {
    const auto* header = static_cast<const AlgorithmHeader*>(symbol("algorithmHeader"));
    ASSERT_NE(header, nullptr);
    const KnobParams start{20, 30, 40, 50, 60};
    const KnobParams moving{80, 70, 10, 90, 20};
    const uint8_t flag = 1;

    std::vector<float> linked = testSignal(4096);
    std::vector<float> shared = linked;
    init(start);
    process(linked, moving);
    const Snapshot linkedState(allState());

    header->initEntry(&start);
    header->processEntry(shared.data(), static_cast<uint32_t>(shared.size() / 2), &moving, 0,
                         &flag);

    EXPECT_TRUE(sameBits(linked, shared));
    EXPECT_EQ(linkedState.changed(), "");
}

}  // namespace
