#pragma once

#include "Speech/Matrix.h"

#include <memory>
#include <span>
#include <vector>

struct ParakeetConfig;

// The audio front end: pre-emphasis, centred short-time Fourier transform (Hann window, zero
// padding), power spectrum, mel filterbank, logarithm and per-feature normalisation.
// Immutable after construction; features() may run on several threads at once.
class FrontEnd {
public:
    // `filterbank` ([features][fftSize/2+1]) and `window` ([windowLength]) come from the
    // checkpoint when it carries them; empty spans mean the standard Slaney mel bank and a
    // symmetric Hann window are computed here.
    FrontEnd(const ParakeetConfig& config, std::span<const float> filterbank, std::span<const float> window);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // [features][frames] for 16 kHz mono samples, the valid frames only: validFrames(samples),
    // which is samples / hop for an even transform size (none for less than one hop).
    Matrix features(std::span<const float> samples) const;
    int validFrames(long samples) const;

    // The Slaney-normalised mel filterbank on the Slaney mel scale, [mels][fftSize/2+1].
    static std::vector<float> slaneyFilterbank(int sampleRate, int fftSize, int mels);

private:
    struct Plan;
    int m_features;
    int m_fftSize;
    int m_hop;
    float m_preemphasis;
    std::vector<float> m_window; // fftSize long, centred
    std::vector<float> m_filterbank;
    std::unique_ptr<Plan> m_plan;
};
