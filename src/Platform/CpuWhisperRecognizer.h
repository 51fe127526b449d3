#pragma once

#include "Platform/WhisperRuntime.h"

#include <memory>

class WhisperModel;

// A Whisper checkpoint loaded into our CPU runtime, as the engine's recogniser and tokenizer.
// transcribe() blocks; calls may come from several threads (each keeps its own decoder state).
class CpuWhisperRecognizer final : public WhisperRecognizer, public WhisperTokenizer {
public:
    explicit CpuWhisperRecognizer(std::shared_ptr<const WhisperModel> model);

    const WhisperTokenizer* tokenizer() const override { return this; }
    Result<std::vector<WhisperResult>> transcribe(const std::vector<float>& samples,
                                                  const WhisperDecodingOptions& options) override;

    std::vector<int> encode(const QString& text) const override;
    int specialTokenBegin() const override;

private:
    std::shared_ptr<const WhisperModel> m_model;
};
