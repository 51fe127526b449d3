#include "SpeechFixtures.h"

#include "Speech/WeightMemory.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

class WeightMemoryTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        // Nothing another test gave back may answer this test's requests.
        WeightMemory::setRetention(0ms);
        WeightMemory::setRetention(1h);
    }
    void TearDown() override {
        WeightMemory::setRetention(WeightMemory::defaultRetention);
        SpeechTest::TearDown();
    }
};

bool allZero(const WeightMemory& memory) {
    const auto* bytes = static_cast<const unsigned char*>(memory.data());
    for (std::size_t i = 0; i < memory.size(); ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

constexpr std::size_t mib = std::size_t{1} << 20;

// The kernel's transparent huge page mode, "always", "madvise" or "never" (the one in brackets).
std::string hugePageMode() {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(file, line);
    const auto open = line.find('['), close = line.find(']');
    return open == std::string::npos || close == std::string::npos ? "never"
                                                                   : line.substr(open + 1, close - open - 1);
}

// Bytes of huge pages in the mapping that holds `address`, by /proc/self/smaps.
std::size_t hugeBytesOfMappingAt(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t first = 0, last = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> first >> dash >> last && dash == '-') {
            inside = first <= at && at < last;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0)
            return std::stoul(line.substr(14)) * 1024;
    }
    return 0;
}

} // namespace

// A model's weights are mapped and zeroed 2 MiB at a time: a large block starts on a huge page
// boundary and, where the kernel lends huge pages, is held in them. Small blocks stay page-sized.
TEST_F(WeightMemoryTest, LargeBlocksAreHeldInHugePages) {
    constexpr std::size_t hugePage = 2 * mib;
    const WeightMemory large(8 * mib + 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % hugePage, 0u);
    EXPECT_TRUE(allZero(large));
    if (hugePageMode() != "never") {
        EXPECT_GE(hugeBytesOfMappingAt(large.data()), 8 * mib) << "mode " << hugePageMode();
    }

    const WeightMemory small(64 * 1024);
    EXPECT_EQ(small.size(), 64u * 1024u);
    EXPECT_TRUE(allZero(small));
}

// A block given back is taken again by a request of about its size, and comes back zeroed: packed
// weights rely on zeroed padding. Requests it cannot serve well get memory of their own.
TEST_F(WeightMemoryTest, GivenBackMemoryIsReusedZeroedForRequestsOfAboutItsSize) {
    struct Case {
        const char* name;
        std::size_t given, requested;
        bool reused;
    };
    const Case cases[] = {
        {"the same size", 4 * mib, 4 * mib, true},
        {"a little smaller", 4 * mib, 4 * mib - 100000, true},
        {"larger", 4 * mib, 4 * mib + 1, false},
        {"far smaller", 4 * mib, mib, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WeightMemory::setRetention(0ms);
        WeightMemory::setRetention(1h);
        void* given = nullptr;
        {
            auto first = std::make_unique<WeightMemory>(c.given);
            ASSERT_TRUE(allZero(*first));
            std::memset(first->data(), 0xab, first->size());
            given = first->data();
        }
        EXPECT_EQ(WeightMemory::retainedBytes(), c.given);
        const WeightMemory second(c.requested);
        EXPECT_EQ(second.data() == given, c.reused);
        EXPECT_GE(second.size(), c.requested);
        EXPECT_TRUE(allZero(second));
        EXPECT_EQ(WeightMemory::retainedBytes(), c.reused ? 0 : c.given);
    }
}

// Memory nobody takes is unmapped once its retention is over, without any further call.
TEST_F(WeightMemoryTest, UnusedMemoryIsUnmappedWhenItsRetentionIsOver) {
    WeightMemory::setRetention(100ms);
    { const WeightMemory block(std::size_t{3} << 20); }
    EXPECT_GT(WeightMemory::retainedBytes(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (WeightMemory::retainedBytes() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(WeightMemory::retainedBytes(), 0u);

    // No retention: given back is unmapped at once.
    WeightMemory::setRetention(0ms);
    { const WeightMemory block(std::size_t{3} << 20); }
    EXPECT_EQ(WeightMemory::retainedBytes(), 0u);
}
