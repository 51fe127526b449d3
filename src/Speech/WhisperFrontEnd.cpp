/*
 * Computes the log-mel features of one 30 s window. The constructor builds the Hann window, the
 * filterbank and one FFTW real-to-complex plan. features() reuses that plan from every thread,
 * each on its own frame and spectrum buffers. For each frame it takes the power spectrum, then
 * projects all frames through the filterbank in one product, and finally log-compresses the result
 * relative to the window's peak. Creating and destroying the plan both hold the shared planner
 * mutex, because FFTW's planner calls are not thread-safe.
 */
#include "Speech/WhisperFrontEnd.h"

#include "Speech/FftwPlanner.h"
#include "Speech/FrontEnd.h"
#include "Speech/Kernels.h"
#include "Speech/SpeechError.h"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <mutex>
#include <numbers>

struct WhisperFrontEnd::Plan {
    fftwf_plan plan = nullptr;
    ~Plan() {
        std::lock_guard lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
};

WhisperFrontEnd::WhisperFrontEnd(int mels)
    : m_mels(mels), m_window(fftSize), m_filterbank(FrontEnd::slaneyFilterbank(sampleRate, fftSize, mels)) {
    // Periodic Hann: the window of a length one longer, without its last point.
    for (int n = 0; n < fftSize; ++n)
        m_window[static_cast<std::size_t>(n)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fftSize));
    std::vector<float> in(fftSize);
    std::vector<fftwf_complex> out(fftSize / 2 + 1);
    m_plan = std::make_unique<Plan>();
    std::lock_guard lock(fftwPlannerMutex());
    // FFTW_UNALIGNED lets features() run this plan on per-thread vectors whose alignment may
    // differ from these buffers; in and out only give the plan its shape.
    m_plan->plan = fftwf_plan_dft_r2c_1d(fftSize, in.data(), out.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
    if (!m_plan->plan)
        throw SpeechError("The Fourier transform could not be prepared.");
}

WhisperFrontEnd::~WhisperFrontEnd() = default;

int WhisperFrontEnd::fittedFrames(std::size_t samples) {
    constexpr std::size_t second = sampleRate;
    // Rounds the audio plus one second up to whole seconds. For example, 24000 samples (1.5 s)
    // gives 55999 / 16000 = 3 s, which is 300 frames; an empty take still gets 100.
    const std::size_t seconds = (std::min<std::size_t>(samples, windowSamples) + 2 * second - 1) / second;
    return static_cast<int>(std::min<std::size_t>(seconds * (second / hop), windowFrames));
}

Matrix WhisperFrontEnd::features(std::span<const float> samples) const {
    constexpr int bins = fftSize / 2 + 1;
    constexpr int pad = fftSize / 2;
    const std::span<const float> audio = samples.first(std::min<std::size_t>(samples.size(), windowSamples));
    // The window's samples, silence after the take; reflection at both ends of the 30 s.
    auto sample = [&](long at) -> float {
        // Mirrors without repeating the edge sample: -1 reads sample 1, and 480000 reads 479998.
        if (at < 0)
            at = -at;
        else if (at >= windowSamples)
            at = 2L * (windowSamples - 1) - at;
        return at < static_cast<long>(audio.size()) ? audio[static_cast<std::size_t>(at)] : 0.0f;
    };

    Matrix power(windowFrames, bins);
#pragma omp parallel
    {
        std::vector<float> frame(fftSize);
        std::vector<fftwf_complex> spectrum(bins);
#pragma omp for schedule(static)
        for (int f = 0; f < windowFrames; ++f) {
            const long start = static_cast<long>(f) * hop - pad;
            float* row = power.row(f);
            // Frames past the take's end (and its reflection) are silent: skip their transform.
            if (start - fftSize > static_cast<long>(audio.size())) {
                std::fill(row, row + bins, 0.0f);
                continue;
            }
            for (int n = 0; n < fftSize; ++n)
                frame[static_cast<std::size_t>(n)] =
                    sample(start + n) * m_window[static_cast<std::size_t>(n)];
            // The new-array execute is the thread-safe way to share one plan across threads with
            // different buffers.
            fftwf_execute_dft_r2c(m_plan->plan, frame.data(), spectrum.data());
            for (int b = 0; b < bins; ++b) {
                const float re = spectrum[static_cast<std::size_t>(b)][0];
                const float im = spectrum[static_cast<std::size_t>(b)][1];
                row[b] = re * re + im * im;
            }
        }
    }

    Matrix mel(m_mels, windowFrames);
    // mel[m][f] = Σ filterbank[m][b]·power[f][b], which also turns frames from rows into columns.
    kernels::gemmNT(m_mels, windowFrames, bins, 1.0f, m_filterbank.data(), bins, power.data.data(), bins,
                    0.0f, mel.data.data(), windowFrames);
    float peak = -INFINITY;
    for (float& value : mel.data) {
        // The 1e-10 floor keeps log10 finite for silent bins, giving -10 instead of -inf.
        value = std::log10(std::max(value, 1e-10f));
        peak = std::max(peak, value);
    }
    // For example, with a peak of 2 the floor is -6, so values span [-6, 2] and map to [-0.5,
    // 1.5].
    const float floor = peak - 8.0f;
    for (float& value : mel.data)
        value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}
