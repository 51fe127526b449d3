#pragma once

#include "Speech/Matrix.h"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

// Whisper's log-mel features of one 30 s window: the samples are cut or padded with silence to
// 30 s, framed every 10 ms with a 25 ms periodic Hann window (reflected at the edges), the power
// spectrum goes through the Slaney mel filterbank, and log10 is clamped to 8 below the window's
// peak and scaled to about [-1, 1]. Immutable after construction; features() may run on several
// threads at once.
class WhisperFrontEnd {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hop = 160;
    static constexpr int windowSamples = 30 * sampleRate;
    static constexpr int windowFrames = windowSamples / hop; // 3000

    explicit WhisperFrontEnd(int mels);
    ~WhisperFrontEnd();
    WhisperFrontEnd(const WhisperFrontEnd&) = delete;
    WhisperFrontEnd& operator=(const WhisperFrontEnd&) = delete;

    // The feature frames the encoder needs for `samples` of audio: the audio and at least one
    // second of the silence after it, in whole seconds, at most the 30 s window. The model reads
    // its window as a whole, so a short take fitted this way costs a fraction of the encoder.
    static int fittedFrames(std::size_t samples);

    int mels() const { return m_mels; }
    // [mels][3000] for up to 30 s of 16 kHz mono samples.
    Matrix features(std::span<const float> samples) const;

private:
    struct Plan;
    int m_mels;
    std::vector<float> m_window;
    std::vector<float> m_filterbank; // [mels][fftSize / 2 + 1]
    std::unique_ptr<Plan> m_plan;
};
