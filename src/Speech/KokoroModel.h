#pragma once

#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"
#include "Support/Result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct KokoroConfig;
class KokoroAlbert;
class KokoroDecoder;
class KokoroNoise;

// What each stage of one synthesis computed, for tests and measurements.
struct KokoroStages {
    Matrix albert;      // the phoneme encoder's output, [ids + 2][width]
    Matrix prosodyText; // the duration encoder's output, [ids + 2][hidden + style]
    Matrix textEncoder; // [ids + 2][hidden]
    std::vector<int> durations;
    std::vector<float> f0, energy; // two values a frame
    Matrix decoded;                // the generator's input, [2 · frames][channels]
    std::vector<float> source;     // the harmonic source, one value a sample
    std::vector<float> waveform;
    // Seconds each stage took, in the order they ran, for measurements.
    std::vector<std::pair<std::string, double>> seconds;
    // Runs at every look at the stop flag, before it, for tests and measurements.
    std::function<void()> onStopCheck;
};

// The Kokoro-82M voice (one speaker) on the CPU: phoneme ids in, 24 kHz mono samples out. The
// weights are loaded once and stay immutable; synthesize() keeps its state per call, so one model
// may serve several threads, though each call already uses every thread set in kernels.
class KokoroModel {
public:
    static constexpr int unreadableModelCode = 23;
    // The two kinds of input too long for one pass: the caller splits the text and tries again.
    static constexpr int tooManyPhonemesCode = 24;
    static constexpr int tooManyFramesCode = 25;
    static constexpr int stoppedCode = 26;
    static constexpr int badInputCode = 27;
    static constexpr int sampleRate = 24000;
    static constexpr int maxFrames = 4000;

    // `folder` holds config.json, kokoro-v1_0.pth and voices/af_heart.pt. Everything runs in fp32.
    static Result<std::shared_ptr<const KokoroModel>> load(const std::filesystem::path& folder);
    // The same with the generator's products in the given precision (automatic: bf16 where the
    // processor has native bf16 dot products). In bf16 the waveform stays within the reference's
    // bound; the blocks before the generator do not stay within theirs, so they keep fp32.
    // `stageSeconds`, when given, receives the seconds each step of the load took, for measurements.
    static Result<std::shared_ptr<const KokoroModel>>
    load(const std::filesystem::path& folder, WeightPrecision generatorPrecision,
         std::vector<std::pair<std::string, double>>* stageSeconds = nullptr);
    ~KokoroModel();

    // config.json's "vocab": phoneme symbol (one UTF-8 character) → token id.
    const std::map<std::string, int>& vocabulary() const;
    // The most phonemes one pass takes (the encoder's positions less the two boundary tokens).
    int maxPhonemes() const;

    // ids without the leading and trailing 0; speed > 0 (1 is the voice's own pace). `stop` is
    // read between stages; once set, the call gives up with stoppedCode.
    Result<std::vector<float>> synthesize(std::span<const int> phonemeIds, double speed,
                                          const std::atomic<bool>* stop = nullptr) const;
    // The same with the harmonic source's randomness from `noise`, and every stage's output kept
    // in `stages` when given.
    Result<std::vector<float>> synthesize(std::span<const int> phonemeIds, double speed, KokoroNoise& noise,
                                          const std::atomic<bool>* stop, KokoroStages* stages) const;

    // The decoder, and the voice's row for a number of phonemes, for tests and measurements.
    const KokoroDecoder& decoder() const { return *m_decoder; }
    std::span<const float> voiceRow(int phonemes) const;

private:
    struct Prosody;
    struct TextEncoder;
    KokoroModel();

    std::unique_ptr<KokoroConfig> m_config;
    std::unique_ptr<KokoroAlbert> m_albert;
    std::unique_ptr<Prosody> m_prosody;
    std::unique_ptr<TextEncoder> m_textEncoder;
    std::unique_ptr<KokoroDecoder> m_decoder;
    std::vector<float> m_voice; // [rows][2 · style]
    int m_voiceRows = 0;
};
