#pragma once

#include "Platform/ComputeUnits.h"
#include "Support/Result.h"

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// The Whisper recogniser as the engine uses it: load a checkpoint folder, its tokenizer, and
// transcription of 16 kHz mono samples with decoding options. The runtime behind it is our own
// CPU inference (CpuWhisperRuntime); tests substitute scripted runtimes. load() and transcribe()
// block and run off the main thread.

struct WhisperConfiguration {
    std::filesystem::path modelFolder;
    ComputeUnits melUnits = ComputeUnits::cpuAndGPU;
    ComputeUnits audioEncoderUnits = ComputeUnits::cpuAndGPU;
    ComputeUnits textDecoderUnits = ComputeUnits::cpuAndGPU;
    ComputeUnits prefillUnits = ComputeUnits::cpuOnly;
    bool verbose = true;
    bool prewarm = true;
};

struct WhisperDecodingOptions {
    enum class Task { transcribe, translate };
    bool verbose = false;
    Task task = Task::transcribe;
    std::optional<QString> language; // none: the recogniser detects it
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<float> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens;
    std::optional<std::vector<int>> prefixTokens;
    bool suppressBlank = false;
    std::optional<std::vector<int>> suppressTokens;
    float compressionRatioThreshold = 2.4f;
    float logProbThreshold = -1.0f;
    float firstTokenLogProbThreshold = -1.5f;
    float noSpeechThreshold = 0.6f;
    int concurrentWorkerCount = 0;
    bool voiceActivityChunking = true;
};

struct WhisperSegment {
    float start = 0; // seconds
    float end = 0;
    QString text;
};

struct WhisperResult {
    QString text;
    std::vector<WhisperSegment> segments;
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<int> encode(const QString& text) const = 0;
    // Every id at or above this one is a special token.
    virtual int specialTokenBegin() const = 0;
};

class WhisperRecognizer {
public:
    virtual ~WhisperRecognizer() = default;
    virtual const WhisperTokenizer* tokenizer() const = 0; // may be absent
    virtual Result<std::vector<WhisperResult>> transcribe(const std::vector<float>& samples,
                                                          const WhisperDecodingOptions& options) = 0;
};

class WhisperRuntime {
public:
    virtual ~WhisperRuntime() = default;
    // Whether this runtime can run Whisper at all (the CPU runtime always can); when false, loads
    // fail with the "can't run on this computer yet" error before touching files.
    virtual bool isAvailable() const = 0;
    // Loads and prepares the models of the folder; the recogniser is ready to transcribe.
    virtual Result<std::shared_ptr<WhisperRecognizer>> load(const WhisperConfiguration& configuration) = 0;
};
