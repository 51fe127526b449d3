#pragma once

#include "Platform/CohereRuntime.h"

// The CPU pipeline behind the Cohere engine: its front end's settings, the checkpoint's loading
// and long-form transcription. Failures of the speech library, exceptions and a lack of memory
// included, come back as sentences; none crosses into the caller's pool.
class CpuCoherePipeline final : public CoherePipeline {
public:
    explicit CpuCoherePipeline(const CohereMelConfiguration& mel) : m_mel(mel) {}

    // The three folders are the model's one folder; the decoder variant and the units change
    // nothing on the CPU.
    Result<std::shared_ptr<CohereModels>> load(const std::filesystem::path& encoderFolder,
                                               const std::filesystem::path& decoderFolder,
                                               const std::filesystem::path& vocabularyFolder,
                                               int decoderVariant, ComputeUnits units) override;
    // `maxNewTokens` holds per pass of the model (see coheredecoding::transcribe).
    Result<CohereTranscription> transcribeLong(const std::vector<float>& samples, const CohereModels& models,
                                               const QString& language, int maxNewTokens,
                                               float repetitionPenalty, int noRepeatNgramSize) override;

private:
    CohereMelConfiguration m_mel;
};
