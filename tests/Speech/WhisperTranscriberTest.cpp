#include "ScriptedWhisperLogits.h"
#include "SpeechFixtures.h"

#include "Speech/SpeechError.h"
#include "Speech/WhisperDecoding.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>

using namespace speechfixtures;

namespace {

constexpr int sampleRate = 16000;
constexpr std::size_t samplesPerStep = 320; // one 20 ms timestamp step

// A tone burst standing for a spoken word: the word is named by how loud the burst is.
struct Word {
    double start, end; // seconds from the start of the take
    int word;
};

float loudness(int word) {
    return 0.1f * float(word + 1);
}

// A take that is digital silence but for one tone burst per word.
std::vector<float> wordTake(double seconds, const std::vector<Word>& words) {
    std::vector<float> take(static_cast<std::size_t>(std::lround(seconds * sampleRate)), 0.0f);
    for (const Word& w : words)
        for (long i = std::lround(w.start * sampleRate); i < std::lround(w.end * sampleRate); ++i)
            take[static_cast<std::size_t>(i)] =
                loudness(w.word) * float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / sampleRate));
    return take;
}

// What the hearing decoder makes of a window without a burst.
struct SilenceScript {
    float noSpeechLogit = 10.0f;
    bool confidentText = false; // else its made-up words are unlikely ones
};

// A decoder that hears its window: each tone burst in the samples is a word. A burst that ends
// inside the window becomes a closed segment at its 20 ms steps; one that runs into the end of a
// full 30 s window is left open, as a model leaves a word that is cut off. A window without a
// burst is silence: the no-speech sign and three made-up words, as the silence script says. The
// start-of-transcript row favours one language in the first window and another in later ones.
class HearingDecoder {
public:
    HearingDecoder(const WhisperTextTokenizer& tokenizer, const WhisperSpecialTokens& specials, int vocab,
                   SilenceScript silence)
        : m_specials(specials), m_vocab(vocab), m_silence(silence) {
        // Distinct tokens that read as words, from the end of the merged vocabulary.
        for (int id = tokenizer.specialBegin() - 1; id > 0 && madeUp.size() < 3; --id) {
            const std::string text = tokenizer.decode(std::vector<int>{id});
            if (text.size() < 3 || text.front() != ' ' || text.find_first_not_of(' ', 1) == std::string::npos)
                continue;
            (words.size() < 9 ? words : madeUp).push_back(id);
        }
    }

    WhisperWindowOpener opener() {
        return [this](std::span<const float> window, int encodedFrames, WhisperTimings*) {
            this->encodedFrames.push_back(encodedFrames);
            return open(window, encodedFrames);
        };
    }

    std::vector<int> words;  // by loudness
    std::vector<int> madeUp; // what silence is heard as
    std::vector<std::size_t> windowSizes;
    std::vector<int> encodedFrames; // per window opened
    // A window encoded short of 30 s is heard as one word repeated, as a model may when its
    // window ends unexpectedly early.
    bool repeatsInShortWindows = false;
    std::vector<std::vector<int>> initials; // each window's tokens up to its task
    std::string firstLanguage = "de", laterLanguage = "fr";

private:
    int ts(int step) const { return m_specials.timestampBegin + step; }

    std::unique_ptr<WhisperLogitSource> open(std::span<const float> window, int encodedFrames) {
        const bool first = windowSizes.empty();
        windowSizes.push_back(window.size());
        struct Burst {
            int begin, end; // steps
            float peak;
        };
        std::vector<Burst> bursts;
        const int steps = static_cast<int>((window.size() + samplesPerStep - 1) / samplesPerStep);
        for (int s = 0; s < steps; ++s) {
            float peak = 0;
            for (std::size_t i = s * samplesPerStep; i < std::min(window.size(), (s + 1) * samplesPerStep);
                 ++i)
                peak = std::max(peak, std::abs(window[i]));
            if (peak < 0.02f)
                continue;
            if (!bursts.empty() && bursts.back().end == s) {
                bursts.back().end = s + 1;
                bursts.back().peak = std::max(bursts.back().peak, peak);
            } else {
                bursts.push_back({s, s + 1, peak});
            }
        }
        std::vector<int> plan;
        const bool silent = bursts.empty();
        if (silent) {
            plan = {ts(0), madeUp[0], madeUp[1], madeUp[2], ts(50)};
        }
        for (const Burst& b : bursts) {
            const int word = words.at(static_cast<std::size_t>(std::lround(b.peak / 0.1f) - 1));
            if (window.size() == WhisperFrontEnd::windowSamples && b.end == steps) {
                plan.insert(plan.end(), {ts(b.begin), word});
                break;
            }
            plan.insert(plan.end(), {ts(b.begin), word, ts(b.end)});
        }
        if (repeatsInShortWindows && encodedFrames < WhisperFrontEnd::windowFrames)
            plan.assign(60, words[0]);
        plan.push_back(m_specials.endOfText);

        const bool unlikely = silent && !m_silence.confidentText;
        const int language = *m_specials.language(first ? firstLanguage : laterLanguage);
        const float noSpeech = silent ? m_silence.noSpeechLogit : -10.0f;
        auto script = [this, plan, unlikely, language, noSpeech](const std::vector<int>& fed) {
            std::vector<float> logits(static_cast<std::size_t>(m_vocab), -10.0f);
            std::fill(logits.begin() + m_specials.timestampBegin, logits.end(), -30.0f);
            if (fed.back() == m_specials.startOfTranscript) {
                logits[static_cast<std::size_t>(language)] = 5.0f;
                logits[static_cast<std::size_t>(m_specials.noSpeech)] = noSpeech;
                return logits;
            }
            const auto task = std::find_if(fed.rbegin(), fed.rend(), [this](int t) {
                return t == m_specials.transcribe || t == m_specials.translate;
            });
            if (task == fed.rend())
                return logits;
            if (task == fed.rbegin())
                initials.push_back(fed);
            const auto sampled = static_cast<std::size_t>(task - fed.rbegin());
            const int want = plan[std::min(sampled, plan.size() - 1)];
            if (unlikely)
                std::fill(logits.begin(), logits.begin() + m_specials.endOfText, -1.0f);
            logits[static_cast<std::size_t>(want)] = unlikely ? 0.0f : 10.0f;
            return logits;
        };
        return std::make_unique<ScriptedWhisperLogits>(script);
    }

    WhisperSpecialTokens m_specials;
    int m_vocab;
    SilenceScript m_silence;
};

class WhisperTranscriberTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        tokenizer = std::make_unique<WhisperTextTokenizer>(
            WhisperTextTokenizer::read(folder() / "whisper" / "whisper-tiny" / "tokenizer.json"));
        vocab = *tokenizer->addedToken("<|30.00|>") + 1;
        specials = WhisperSpecialTokens::of(*tokenizer, vocab);
    }

    std::vector<whisperdecoding::Segment> expectedSegments(const HearingDecoder& decoder,
                                                           const std::vector<Word>& words) const {
        std::vector<whisperdecoding::Segment> out;
        for (const Word& w : words)
            out.push_back({w.start, w.end, tokenizer->decode(std::vector<int>{decoder.words.at(w.word)})});
        return out;
    }

    static void expectSegments(const std::vector<whisperdecoding::Segment>& ours,
                               const std::vector<whisperdecoding::Segment>& expected) {
        ASSERT_EQ(ours.size(), expected.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            EXPECT_EQ(ours[i].text, expected[i].text);
            // Windows start on 10 ms frames, times are 20 ms steps.
            EXPECT_NEAR(ours[i].start, expected[i].start, 0.021);
            EXPECT_NEAR(ours[i].end, expected[i].end, 0.021);
        }
    }

    std::unique_ptr<WhisperTextTokenizer> tokenizer;
    int vocab = 0;
    WhisperSpecialTokens specials;
};

} // namespace

TEST_F(WhisperTranscriberTest, LongTakesAreWalkedWindowByWindowAndKeepTheirTimes) {
    std::vector<Word> everyFewSeconds;
    for (int i = 0; i < 30; ++i)
        everyFewSeconds.push_back({0.5 + 2.3 * i, 1.1 + 2.3 * i, i % 9});
    struct Case {
        const char* name;
        double seconds;
        std::vector<Word> words;
        bool chunking;
        std::size_t chunks;
        std::vector<std::size_t> windowSizes;
        std::vector<int> encodedFrames; // the whole seconds of each window's audio, and one more
    } cases[] = {
        // Cut in the first quiet 100 ms after 20 s of each chunk: 0–20.05, 20.05–40.25, 40.25–70.
        {"chunks cut at quiet moments are decoded whole",
         70.0,
         everyFewSeconds,
         true,
         3,
         {320'800, 323'200, 476'000},
         {2200, 2200, 3000}},
        // Each word that runs into a window's end is heard again from the last closed segment:
        // windows at 0, 10.80, 30.40 and 41.20 s.
        {"a window resumes at the last closed segment",
         64.0,
         {{1.00, 1.60, 0},
          {10.00, 10.80, 1},
          {29.60, 30.40, 2},
          {40.50, 41.20, 3},
          {60.00, 61.00, 4},
          {62.00, 62.60, 5}},
         false,
         1,
         {480'000, 480'000, 480'000, 364'800},
         {3000, 3000, 3000, 2400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HearingDecoder decoder(*tokenizer, specials, vocab, {});
        ASSERT_EQ(decoder.words.size(), 9u);
        WhisperTranscribeOptions options; // the language is detected
        options.voiceActivityChunking = c.chunking;
        const std::vector<float> take = wordTake(c.seconds, c.words);
        const auto transcripts = whisperTranscribe(*tokenizer, vocab, decoder.opener(), take, options);

        ASSERT_EQ(transcripts.size(), c.chunks);
        EXPECT_EQ(decoder.windowSizes, c.windowSizes);
        EXPECT_EQ(decoder.encodedFrames, c.encodedFrames);
        std::vector<whisperdecoding::Segment> all;
        const auto chunks =
            whisperchunks::split(take, WhisperFrontEnd::windowSamples, WhisperFrontEnd::windowSamples / 3);
        for (std::size_t i = 0; i < transcripts.size(); ++i) {
            std::string text;
            for (const whisperdecoding::Segment& segment : transcripts[i].segments) {
                text += segment.text;
                if (c.chunking) {
                    EXPECT_GE(segment.start, double(chunks[i].first) / sampleRate);
                    EXPECT_LE(segment.end, double(chunks[i].second) / sampleRate);
                }
            }
            EXPECT_EQ(transcripts[i].text, text) << "chunk " << i;
            // Detected in the first window and kept for the whole take.
            EXPECT_EQ(transcripts[i].language, "de");
            all.insert(all.end(), transcripts[i].segments.begin(), transcripts[i].segments.end());
        }
        expectSegments(all, expectedSegments(decoder, c.words));
        ASSERT_EQ(decoder.initials.size(), c.windowSizes.size());
        for (const std::vector<int>& initial : decoder.initials)
            EXPECT_EQ(initial, (std::vector<int>{specials.startOfTranscript, *specials.language("de"),
                                                 specials.transcribe}));
    }
}

TEST_F(WhisperTranscriberTest, ASilentWindowIsDroppedNotTranscribed) {
    // Words in the first and third windows; the second, 30–60 s, is silent.
    const std::vector<Word> words = {
        {2.00, 2.60, 0}, {20.00, 20.60, 1}, {65.00, 65.80, 2}, {67.00, 67.40, 3}};
    const std::vector<float> take = wordTake(70.0, words);
    const WhisperFallback defaults;
    struct Case {
        const char* name;
        SilenceScript silence;
        WhisperFallback fallback;
        bool dropped;
    } cases[] = {
        {"likely no speech and unlikely words: dropped", {10.0f, false}, defaults, true},
        {"confident words outweigh the no-speech sign", {10.0f, true}, defaults, false},
        {"unlikely words without the no-speech sign are kept", {-10.0f, false}, defaults, false},
        {"without a no-speech threshold nothing is dropped",
         {10.0f, false},
         {0.2f, 5, 2.4f, -1.0f, -1.5f, std::nullopt},
         false},
        {"without a log-probability threshold the no-speech sign alone drops",
         {10.0f, true},
         {0.2f, 5, 2.4f, std::nullopt, -1.5f, 0.6f},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HearingDecoder decoder(*tokenizer, specials, vocab, c.silence);
        WhisperTranscribeOptions options;
        options.language = "en";
        options.voiceActivityChunking = false;
        options.fallback = c.fallback;
        const auto transcripts = whisperTranscribe(*tokenizer, vocab, decoder.opener(), take, options);
        ASSERT_EQ(transcripts.size(), 1u);
        // Whatever happens to the silent window, the next one starts 30 s after it.
        EXPECT_EQ(decoder.windowSizes, (std::vector<std::size_t>{480'000, 480'000, 160'000}));

        std::vector<whisperdecoding::Segment> spoken, silent;
        std::string text;
        for (const whisperdecoding::Segment& segment : transcripts[0].segments) {
            (segment.start >= 30.0 && segment.start < 60.0 ? silent : spoken).push_back(segment);
            text += segment.text;
        }
        EXPECT_EQ(transcripts[0].text, text);
        expectSegments(spoken, expectedSegments(decoder, words));
        EXPECT_EQ(silent.empty(), c.dropped);
        if (c.silence.confidentText && !c.dropped) {
            ASSERT_EQ(silent.size(), 1u);
            EXPECT_EQ(silent[0].text, tokenizer->decode(decoder.madeUp));
            EXPECT_NEAR(silent[0].start, 30.0, 1e-9);
            EXPECT_NEAR(silent[0].end, 31.0, 1e-9);
        }
    }
}

TEST_F(WhisperTranscriberTest, AShortWindowIsEncodedShortAndReadWholeWhenThatFails) {
    const std::vector<Word> words = {{0.50, 1.10, 2}, {2.00, 2.80, 5}, {4.10, 4.60, 7}};
    const std::vector<float> take = wordTake(5.0, words);
    struct Case {
        const char* name;
        bool fit;
        bool repeatsInShortWindows;
        std::vector<int> encodedFrames;
    } cases[] = {
        {"the audio and a second after it", true, false, {600}},
        {"a repetitive short reading is replaced by the whole window's", true, true, {600, 3000}},
        {"fitting turned off reads the whole window", false, true, {3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HearingDecoder decoder(*tokenizer, specials, vocab, {});
        decoder.repeatsInShortWindows = c.repeatsInShortWindows;
        WhisperTranscribeOptions options;
        options.language = "en";
        options.fitWindowToAudio = c.fit;
        const auto transcripts = whisperTranscribe(*tokenizer, vocab, decoder.opener(), take, options);
        EXPECT_EQ(decoder.encodedFrames, c.encodedFrames);
        ASSERT_EQ(transcripts.size(), 1u);
        expectSegments(transcripts[0].segments, expectedSegments(decoder, words));
    }

    // Whole seconds that cover the audio, one more, never past the window.
    const std::pair<std::size_t, int> fitted[] = {{0, 100},        {1, 200},         {80'000, 600},
                                                  {80'001, 700},   {448'000, 2900},  {448'001, 3000},
                                                  {480'000, 3000}, {2'000'000, 3000}};
    for (const auto& [samples, frames] : fitted)
        EXPECT_EQ(WhisperFrontEnd::fittedFrames(samples), frames) << samples << " samples";
}

TEST_F(WhisperTranscriberTest, LongTakesAreCutAtTheirQuietestMoments) {
    // 70 s of noise with quiet stretches at 25 s and 52 s.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> samples(70 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const bool quiet = std::abs(t - 25.0) < 0.3 || std::abs(t - 52.0) < 0.3;
        samples[i] = quiet ? 0.001f * noise(random) : noise(random);
    }
    const auto chunks = whisperchunks::split(samples, 30 * 16000, 10 * 16000);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().first, 0u);
    EXPECT_EQ(chunks.back().second, samples.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].second - chunks[i].first, 30u * 16000u);
        if (i > 0) {
            EXPECT_EQ(chunks[i].first, chunks[i - 1].second);
        }
    }
    EXPECT_NEAR(chunks[0].second / 16000.0, 25.0, 0.3);
    EXPECT_NEAR(chunks[1].second / 16000.0, 52.0, 0.3);
    // A take within one window stays whole; an empty one is one empty chunk.
    EXPECT_EQ(whisperchunks::split(std::span<const float>(samples).first(16000 * 30), 30 * 16000, 10 * 16000)
                  .size(),
              1u);
    EXPECT_EQ(whisperchunks::split({}, 30 * 16000, 10 * 16000).size(), 1u);
    // A search of the last 5 s before a 35 s limit cannot reach the quiet stretch at 25 s: the
    // cut falls between 30 and 35 s.
    const auto narrow = whisperchunks::split(samples, 35 * 16000, 5 * 16000);
    ASSERT_GE(narrow.size(), 2u);
    EXPECT_GE(narrow[0].second, 30u * 16000u);
    EXPECT_LE(narrow[0].second, 35u * 16000u);
}
