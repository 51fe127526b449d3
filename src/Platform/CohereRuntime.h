#pragma once

#include "Platform/ComputeUnits.h"
#include "Support/Result.h"

#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Cohere Transcribe as the engine uses it: a pipeline around a mel front end, loading the
// checkpoint on chosen units, and long-form transcription in a named language. load() and
// transcribe() block and run off the main thread.

struct CohereMelConfiguration {
    int sampleRate = 16'000;
    int windowLength = 400;
    int hopLength = 160;
    int melBands = 128;
    float lowestFrequency = 0;
    float highestFrequency = 8'000;
    float preEmphasis = 0.97f;
    float magnitudePower = 2.0f;
    float logZeroGuard = 5.9604645e-8f; // 2^-24
    float normalisationEpsilon = 1e-5f;
};

class CohereModels {
public:
    virtual ~CohereModels() = default;
    // How the weights are held, for the load's log line ("bf16, 4.1 GB packed"); never the text.
    virtual std::string description() const { return {}; }
};

struct CohereTranscription {
    QString text;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    // Passes that reached the token limit without ending and were heard again in two halves.
    int cutPasses = 0;
};

class CoherePipeline {
public:
    virtual ~CoherePipeline() = default;
    virtual Result<std::shared_ptr<CohereModels>> load(const std::filesystem::path& encoderFolder,
                                                       const std::filesystem::path& decoderFolder,
                                                       const std::filesystem::path& vocabularyFolder,
                                                       int decoderVariant, ComputeUnits units) = 0;
    virtual Result<CohereTranscription> transcribeLong(const std::vector<float>& samples,
                                                       const CohereModels& models, const QString& language,
                                                       int maxNewTokens, float repetitionPenalty,
                                                       int noRepeatNgramSize) = 0;
};

class CohereRuntime {
public:
    virtual ~CohereRuntime() = default;
    virtual bool isAvailable() const = 0;
    virtual std::unique_ptr<CoherePipeline> makePipeline(const CohereMelConfiguration& mel) = 0;
};
