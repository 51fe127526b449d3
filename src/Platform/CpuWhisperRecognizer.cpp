#include "Platform/CpuWhisperRecognizer.h"

#include "Speech/SpeechError.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <cmath>

CpuWhisperRecognizer::CpuWhisperRecognizer(std::shared_ptr<const WhisperModel> model)
    : m_model(std::move(model)) {}

std::vector<int> CpuWhisperRecognizer::encode(const QString& text) const {
    return m_model->tokenizer().encode(text.toStdString());
}

int CpuWhisperRecognizer::specialTokenBegin() const {
    return m_model->tokenizer().specialBegin();
}

Result<std::vector<WhisperResult>> CpuWhisperRecognizer::transcribe(const std::vector<float>& samples,
                                                                    const WhisperDecodingOptions& options) {
    WhisperTranscribeOptions o;
    if (options.language)
        o.language = options.language->toStdString();
    o.translate = options.task == WhisperDecodingOptions::Task::translate;
    o.timestamps = !options.withoutTimestamps;
    if (options.promptTokens && options.usePrefillPrompt)
        o.prompt = *options.promptTokens;
    o.temperature = options.temperature;
    o.topK = options.topK;
    o.sampleLength = options.sampleLength;
    o.maxInitialTimestamp = options.maxInitialTimestamp;
    o.suppressBlank = options.suppressBlank;
    if (options.suppressTokens)
        o.suppressTokens = *options.suppressTokens;
    o.fallback.temperatureIncrement = options.temperatureIncrementOnFallback;
    o.fallback.count = options.temperatureFallbackCount;
    o.fallback.compressionRatioThreshold = options.compressionRatioThreshold;
    o.fallback.logProbabilityThreshold = options.logProbThreshold;
    o.fallback.firstTokenLogProbabilityThreshold = options.firstTokenLogProbThreshold;
    o.fallback.noSpeechThreshold = options.noSpeechThreshold;
    o.voiceActivityChunking = options.voiceActivityChunking;

    std::vector<float> clean(samples);
    for (float& sample : clean)
        if (!std::isfinite(sample))
            sample = 0.0f;
    try {
        std::vector<WhisperResult> results;
        for (const WhisperChunkTranscript& chunk : whisperTranscribe(*m_model, clean, o)) {
            WhisperResult result;
            result.text = QString::fromStdString(chunk.text);
            for (const whisperdecoding::Segment& segment : chunk.segments)
                result.segments.push_back(WhisperSegment{static_cast<float>(segment.start),
                                                         static_cast<float>(segment.end),
                                                         QString::fromStdString(segment.text)});
            results.push_back(std::move(result));
        }
        return results;
    } catch (const SpeechError& e) {
        return CorvalenError{WhisperModel::unreadableModelCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{WhisperModel::unreadableModelCode,
                             "There is not enough memory to run the speech model."};
    }
}
