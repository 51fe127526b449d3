#include "Engine/WAVWriter.h"
#include "Engine/LevelBuffer.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace {

std::uint32_t u32(const QByteArray& b, int at) {
    std::uint32_t v;
    std::memcpy(&v, b.constData() + at, 4);
    return v;
}
std::uint16_t u16(const QByteArray& b, int at) {
    std::uint16_t v;
    std::memcpy(&v, b.constData() + at, 2);
    return v;
}
std::int16_t sampleAt(const QByteArray& b, int index) {
    return static_cast<std::int16_t>(u16(b, 44 + 2 * index));
}

} // namespace

TEST(WAVWriterTest, HeaderOfAnEmptyTake) {
    const QByteArray wav = WAVWriter::data({}, 16000);
    ASSERT_EQ(wav.size(), 44);
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 36u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1);
    EXPECT_EQ(u16(wav, 22), 1);
    EXPECT_EQ(u32(wav, 24), 16000u);
    EXPECT_EQ(u32(wav, 28), 32000u);
    EXPECT_EQ(u16(wav, 32), 2);
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 0u);
}

TEST(WAVWriterTest, SamplesAreClippedScaledAndTruncated) {
    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 0.99999f, 1.5f, -3.0f, 0.5f, -0.5f, std::nanf("")};
    const std::vector<std::int16_t> expected = {0, 32767, -32767, 32766, 32767, -32767, 16383, -16383, 0};
    const QByteArray wav = WAVWriter::data(in, 16000);
    ASSERT_EQ(wav.size(), 44 + 2 * static_cast<int>(in.size()));
    EXPECT_EQ(u32(wav, 4), 36u + 2u * in.size());
    EXPECT_EQ(u32(wav, 40), 2u * in.size());
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(sampleAt(wav, static_cast<int>(i)), expected[i]) << "sample " << i << " = " << in[i];
}

TEST(WAVWriterTest, InfiniteSamplesAreWrittenAsSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    const QByteArray wav = WAVWriter::data(std::vector<float>{inf, -inf, 0.25f}, 16000);
    ASSERT_EQ(wav.size(), 44 + 6);
    EXPECT_EQ(sampleAt(wav, 0), 0);
    EXPECT_EQ(sampleAt(wav, 1), 0);
    EXPECT_EQ(sampleAt(wav, 2), 8191);
}

TEST(LevelBufferTest, RecentMaxLooksAtTheNewestLevelsOnly) {
    LevelBuffer levels;
    EXPECT_EQ(levels.recentMax(3), 0.0f);
    for (float v : {0.9f, 0.1f, 0.2f, 0.3f})
        levels.push(v);
    EXPECT_FLOAT_EQ(levels.recentMax(3), 0.3f);
    EXPECT_FLOAT_EQ(levels.recentMax(4), 0.9f);
    EXPECT_FLOAT_EQ(levels.recentMax(0), 0.3f) << "n is clamped to at least 1";
    EXPECT_FLOAT_EQ(levels.recentMax(1000), 0.9f);
    // Wrapping around the ring: 120 newer levels push the 0.9 out.
    for (int i = 0; i < 120; ++i)
        levels.push(0.05f);
    EXPECT_FLOAT_EQ(levels.recentMax(120), 0.05f);
    levels.push(-1.0f);
    EXPECT_FLOAT_EQ(levels.recentMax(1), 0.0f) << "never below 0";
    levels.reset();
    EXPECT_EQ(levels.recentMax(120), 0.0f);
}

TEST(LevelBufferTest, PushAndReadFromTwoThreads) {
    LevelBuffer levels;
    std::thread writer([&] {
        for (int i = 0; i < 100000; ++i)
            levels.push(0.5f);
    });
    float seen = 0;
    for (int i = 0; i < 10000; ++i)
        seen = std::max(seen, levels.recentMax(3));
    writer.join();
    EXPECT_FLOAT_EQ(levels.recentMax(120), 0.5f);
    EXPECT_LE(seen, 0.5f);
}
