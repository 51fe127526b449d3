#include "SpeechFixtures.h"

#include "Speech/AttentionCache.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace speechfixtures;

namespace {

// Multiples of 1/32 in [-2, 2]: exact in bf16, so both storages must give the plain sum's answer.
std::vector<float> exactValues(std::size_t count, std::mt19937& random) {
    std::uniform_int_distribution<int> steps(-64, 64);
    std::vector<float> values(count);
    for (float& v : values)
        v = static_cast<float>(steps(random)) / 32.0f;
    return values;
}

// softmax(scale · q · kᵀ) · v per head in double, row r seeing positions up to limit(r).
std::vector<float> plainAttention(const std::vector<float>& q, int queries, int ldq,
                                  const std::vector<float>& keys, const std::vector<float>& values, int width,
                                  int heads, int positions, int causalOffset, float scale) {
    const int hd = width / heads;
    std::vector<float> out(static_cast<std::size_t>(queries) * width);
    for (int r = 0; r < queries; ++r) {
        const int visible = causalOffset >= 0 ? std::min(positions, causalOffset + r + 1) : positions;
        for (int h = 0; h < heads; ++h) {
            std::vector<double> scores(static_cast<std::size_t>(visible));
            double top = -1e300, sum = 0;
            for (int j = 0; j < visible; ++j) {
                double dot = 0;
                for (int i = 0; i < hd; ++i)
                    dot += double(q[r * ldq + h * hd + i]) * keys[j * width + h * hd + i];
                scores[j] = dot * scale;
                top = std::max(top, scores[j]);
            }
            for (double& s : scores)
                sum += s = std::exp(s - top);
            for (int i = 0; i < hd; ++i) {
                double acc = 0;
                for (int j = 0; j < visible; ++j)
                    acc += scores[j] * values[j * width + h * hd + i];
                out[r * width + h * hd + i] = static_cast<float>(acc / sum);
            }
        }
    }
    return out;
}

} // namespace

class AttentionCacheTest : public SpeechTest {};

// Every case writes its rows in two parts with the room grown between them (each head's rows then
// move), plus rows past `positions` holding large values that must not be read. One cache per
// storage serves all cases in turn, so each starts on memory an earlier, differently shaped case
// left behind. The speech tests run on two threads: a long window is then split into blocks of
// positions whose results are combined. A second cache gets its later rows a few dimensions at a
// time, keys and values cut differently, as a decoder step's threads store their slices, and must
// hold the same. The few rows of a step are also attended by teams of several sizes, each thread's
// share in turn, and combined.
TEST_F(AttentionCacheTest, AttentionMatchesThePlainSumInBothStorages) {
    struct Case {
        const char* name;
        int width, heads, queries, positions, causalOffset;
        int ldqExtra = 0, ldoExtra = 0;
    };
    const Case cases[] = {
        {"one query over a few positions", 64, 2, 1, 5, -1},
        {"a decoder step over a whole window, in blocks", 128, 2, 1, 1500, -1},
        {"a window whose length does not divide into blocks", 192, 3, 2, 1499, -1, 5, 3},
        {"causal rows in one block", 64, 4, 3, 40, 37},
        {"causal rows over blocks", 256, 4, 3, 400, 397},
        {"rows that see none of the last block", 256, 4, 2, 400, 100},
        {"a prompt's rows go to products", 128, 2, 7, 7, 0, 3, 1},
        {"a prompt after a kept prefix", 128, 4, 9, 30, 21},
        {"many rows over a window", 128, 2, 6, 300, -1, 0, 2},
    };
    for (const auto storage : {AttentionCache::Storage::fp32, AttentionCache::Storage::bf16}) {
        AttentionCache cache, sliced;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(storage == AttentionCache::Storage::bf16 ? "bf16: " : "fp32: ") +
                         c.name);
            std::mt19937 random(7);
            const int stored = c.positions + 5, ldq = c.width + c.ldqExtra, ldo = c.width + c.ldoExtra;
            std::vector<float> keys = exactValues(std::size_t(stored) * c.width, random);
            std::vector<float> values = exactValues(std::size_t(stored) * c.width, random);
            for (std::size_t i = std::size_t(c.positions) * c.width; i < keys.size(); ++i)
                keys[i] = values[i] = 8192.0f;
            std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
            std::vector<float> q(std::size_t(c.queries) * ldq);
            for (float& v : q)
                v = uniform(random);

            cache.reset(storage, c.width, c.heads);
            const int firstPart = stored / 3;
            cache.reserve(firstPart);
            cache.write(0, firstPart, keys.data(), c.width, values.data(), c.width);
            cache.reserve(stored);
            ASSERT_GE(cache.capacity(), stored);
            cache.write(firstPart, stored - firstPart, keys.data() + std::size_t(firstPart) * c.width,
                        c.width, values.data() + std::size_t(firstPart) * c.width, c.width);

            const float scale = 1.0f / std::sqrt(static_cast<float>(c.width / c.heads));
            std::vector<float> out(std::size_t(c.queries) * ldo, -1.0f);
            cache.attend(q.data(), c.queries, ldq, scale, c.positions, c.causalOffset, out.data(), ldo);
            const std::vector<float> expected = plainAttention(q, c.queries, ldq, keys, values, c.width,
                                                               c.heads, c.positions, c.causalOffset, scale);
            std::vector<float> ours;
            for (int r = 0; r < c.queries; ++r) {
                ours.insert(ours.end(), out.begin() + r * ldo, out.begin() + r * ldo + c.width);
                // The gap of a wider output row is left alone.
                for (int i = c.width; i < ldo; ++i)
                    ASSERT_EQ(out[std::size_t(r) * ldo + i], -1.0f) << "row " << r;
            }
            EXPECT_LT(relativeError(ours, expected), 1e-5);

            sliced.reset(storage, c.width, c.heads);
            sliced.reserve(firstPart);
            sliced.write(0, firstPart, keys.data(), c.width, values.data(), c.width);
            sliced.reserve(stored);
            const int keyCut = c.width / 3, valueCut = c.width / 2 + 1;
            const std::size_t rest = std::size_t(firstPart) * c.width;
            for (const auto [keyFrom, keyTo, valueFrom, valueTo] :
                 {std::array{-5, keyCut, -c.width, 0}, std::array{keyCut, c.width + 9, 0, valueCut},
                  std::array{c.width, 2 * c.width, valueCut, c.width}})
                sliced.writeDimensions(firstPart, stored - firstPart, keys.data() + rest, c.width, keyFrom,
                                       keyTo, values.data() + rest, c.width, valueFrom, valueTo);
            std::vector<float> slicedOut(out.size(), -1.0f);
            sliced.attend(q.data(), c.queries, ldq, scale, c.positions, c.causalOffset, slicedOut.data(),
                          ldo);
            EXPECT_EQ(slicedOut, out);

            if (c.queries > AttentionCache::fewQueries)
                continue;
            for (const int team : {1, 3, 8}) {
                SCOPED_TRACE("a team of " + std::to_string(team));
                // Unwritten partial results would spread NaN into the output.
                std::vector<float> partials(cache.partialsSize(c.queries, team), std::nanf(""));
                for (int thread = 0; thread < team; ++thread)
                    cache.attendShare(q.data(), c.queries, ldq, scale, c.positions, c.causalOffset, thread,
                                      team, partials.data());
                std::vector<float> shared(out.size(), -1.0f);
                cache.combine(partials.data(), c.queries, c.positions, team, shared.data(), ldo);
                std::vector<float> sharedRows;
                for (int r = 0; r < c.queries; ++r) {
                    sharedRows.insert(sharedRows.end(), shared.begin() + r * ldo,
                                      shared.begin() + r * ldo + c.width);
                    for (int i = c.width; i < ldo; ++i)
                        ASSERT_EQ(shared[std::size_t(r) * ldo + i], -1.0f) << "row " << r;
                }
                EXPECT_LT(relativeError(sharedRows, expected), 1e-5);
            }
        }
    }
}

// bf16 storage rounds each key and value to the nearest bf16 (ties to even); what is attended
// over is then within bf16's rounding of the fp32 answer, not far from it.
TEST_F(AttentionCacheTest, Bf16StorageStaysWithinItsRounding) {
    const int width = 128, heads = 2, positions = 700;
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> keys(std::size_t(positions) * width), values(keys.size()), q(width);
    for (auto* v : {&keys, &values, &q})
        for (float& x : *v)
            x = normal(random);
    std::vector<float> results[2];
    for (const auto storage : {AttentionCache::Storage::fp32, AttentionCache::Storage::bf16}) {
        AttentionCache cache;
        cache.reset(storage, width, heads);
        cache.reserve(positions);
        cache.write(0, positions, keys.data(), width, values.data(), width);
        std::vector<float>& out = results[storage == AttentionCache::Storage::bf16];
        out.assign(width, 0.0f);
        cache.attend(q.data(), 1, width, 0.125f, positions, -1, out.data(), width);
    }
    const double error = relativeError(results[1], results[0]);
    EXPECT_GT(error, 0.0);
    EXPECT_LT(error, 2e-2);
}
