/*
 * Turns audio samples into normalised log-mel features. The constructor fixes the mel filterbank,
 * the window centred in a transform-sized frame and one FFTW plan. features() then pre-emphasises,
 * frames, transforms and squares each frame in parallel, maps all power spectra through the
 * filterbank in one product and normalises each feature over the whole take. The plan is made once
 * under the shared planner lock and executed on each thread's own buffers, so features() takes no
 * lock.
 */
#include "Speech/FrontEnd.h"

#include "Speech/FftwPlanner.h"
#include "Speech/Kernels.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/SpeechError.h"

#include <cmath>
#include <fftw3.h>
#include <mutex>
#include <numbers>

namespace {
// Keeps the logarithm finite on bins of zero power, such as the padded silence at the take's
// edges.
constexpr float logGuard = 5.9604644775390625e-08f; // 2^-24, added before the logarithm
// Keeps the scale finite when a feature's deviation is zero.
constexpr float stdGuard = 1e-5f;

// Slaney mel scale: linear at 200/3 Hz per mel up to 1000 Hz (15 mel), logarithmic above with 27
// mel per factor of 6.4, so 6400 Hz gives 15 + 27 = 42 mel.
double hzToMel(double hz) {
    const double logStep = std::log(6.4) / 27.0;
    return hz >= 1000.0 ? 15.0 + std::log(hz / 1000.0) / logStep : hz / (200.0 / 3.0);
}

// The inverse of hzToMel, split at the same 15 mel.
double melToHz(double mel) {
    const double logStep = std::log(6.4) / 27.0;
    return mel >= 15.0 ? 1000.0 * std::exp(logStep * (mel - 15.0)) : mel * (200.0 / 3.0);
}
} // namespace

struct FrontEnd::Plan {
    fftwf_plan plan = nullptr;
    // Destroying a plan touches FFTW's global planner state, hence the shared lock.
    ~Plan() {
        std::lock_guard lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
};

std::vector<float> FrontEnd::slaneyFilterbank(int sampleRate, int fftSize, int mels) {
    const int bins = fftSize / 2 + 1;
    // Builds mels + 2 band edges, evenly spaced in mel from 0 to the Nyquist frequency and
    // converted back to Hz; mel m's triangle rises from edge m to m + 1 and falls to edge m + 2.
    std::vector<double> melHz(static_cast<std::size_t>(mels + 2));
    const double top = hzToMel(sampleRate / 2.0);
    for (int i = 0; i < mels + 2; ++i)
        melHz[static_cast<std::size_t>(i)] = melToHz(top * i / (mels + 1));
    std::vector<float> bank(static_cast<std::size_t>(mels) * static_cast<std::size_t>(bins));
    for (int m = 0; m < mels; ++m) {
        const double lowDiff = melHz[m + 1] - melHz[m];
        const double highDiff = melHz[m + 2] - melHz[m + 1];
        // Scaling by 2 / (band width in Hz) gives each triangle unit area, the Slaney
        // normalisation.
        const double norm = 2.0 / (melHz[m + 2] - melHz[m]);
        for (int b = 0; b < bins; ++b) {
            // Bin b's frequency: bins − 1 is fftSize / 2 for an even size, so at 16 kHz with
            // fftSize 512, bin 1 sits at 31.25 Hz.
            const double hz = double(sampleRate) / 2.0 * b / (bins - 1);
            const double lower = (hz - melHz[m]) / lowDiff;
            const double upper = (melHz[m + 2] - hz) / highDiff;
            // The weight is the lower of the rising and falling slopes, clamped to zero outside
            // the triangle.
            bank[static_cast<std::size_t>(m * bins + b)] =
                static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    return bank;
}

FrontEnd::FrontEnd(const ParakeetConfig& config, std::span<const float> filterbank,
                   std::span<const float> window)
    : m_features(config.features), m_fftSize(config.fftSize), m_hop(config.hopLength),
      m_preemphasis(config.preemphasis), m_window(static_cast<std::size_t>(config.fftSize), 0.0f) {
    const int bins = m_fftSize / 2 + 1;
    if (!filterbank.empty()) {
        // A checkpoint bank must be exactly [features][bins]; it is copied, so the span need not
        // outlive the front end.
        if (filterbank.size() != static_cast<std::size_t>(m_features) * static_cast<std::size_t>(bins))
            throw SpeechError("The model's mel filterbank has the wrong size.");
        m_filterbank.assign(filterbank.begin(), filterbank.end());
    } else {
        m_filterbank = slaneyFilterbank(config.sampleRate, m_fftSize, m_features);
    }
    const int length = config.windowLength;
    // For example, fftSize 512 and window 400 give offset 56: the window fills positions 56–455
    // and the rest stay zero.
    const int offset = (m_fftSize - length) / 2; // a shorter window sits in the middle of the frame
    for (int n = 0; n < length; ++n) {
        float w;
        if (!window.empty()) {
            if (window.size() != static_cast<std::size_t>(length))
                throw SpeechError("The model's analysis window has the wrong size.");
            w = window[static_cast<std::size_t>(n)];
        } else {
            // Symmetric Hann: dividing by length − 1 puts exact zeros at both ends.
            w = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (length - 1)));
        }
        m_window[static_cast<std::size_t>(offset + n)] = w;
    }

    // The plan is made on scratch arrays with FFTW_ESTIMATE, which leaves their contents alone;
    // features() runs it on arrays of its own.
    std::vector<float> in(static_cast<std::size_t>(m_fftSize));
    std::vector<fftwf_complex> out(static_cast<std::size_t>(bins));
    m_plan = std::make_unique<Plan>();
    std::lock_guard lock(fftwPlannerMutex());
    m_plan->plan = fftwf_plan_dft_r2c_1d(m_fftSize, in.data(), out.data(), FFTW_ESTIMATE);
    if (!m_plan->plan)
        throw SpeechError("The Fourier transform could not be prepared.");
}

FrontEnd::~FrontEnd() = default;

int FrontEnd::validFrames(long samples) const {
    // The centred transform pads fftSize / 2 on each side, which gives samples / hop + 1 frames;
    // the models were trained on floor((samples + 2 · (fftSize / 2) − fftSize) / hop) of them.
    // The last frame only half covers the take's end: normalising over it shifts every feature
    // and handing it on gives the encoder a frame the model never sees.
    const long span = samples + 2L * (m_fftSize / 2) - m_fftSize;
    return span < 0 ? 0 : static_cast<int>(span / m_hop);
}

Matrix FrontEnd::features(std::span<const float> samples) const {
    const long count = static_cast<long>(samples.size());
    const int frames = validFrames(count);
    const int bins = m_fftSize / 2 + 1;
    const int pad = m_fftSize / 2;
    // Returning early also keeps the mean below from dividing by zero frames.
    if (frames == 0)
        return Matrix(m_features, 0);

    std::vector<float> emphasised(samples.begin(), samples.end());
    // Each sample minus preemphasis times its raw predecessor, read from the input, so the order
    // is free; the first sample keeps its raw value.
    for (long i = count - 1; i > 0; --i)
        emphasised[static_cast<std::size_t>(i)] =
            samples[static_cast<std::size_t>(i)] - m_preemphasis * samples[static_cast<std::size_t>(i - 1)];

    Matrix power(frames, bins);
#pragma omp parallel
    {
        // Each thread frames and transforms into buffers of its own.
        std::vector<float> frame(static_cast<std::size_t>(m_fftSize));
        std::vector<fftwf_complex> spectrum(static_cast<std::size_t>(bins));
#pragma omp for schedule(static)
        for (int f = 0; f < frames; ++f) {
            // Frame f is centred on sample f·hop: it starts pad samples earlier, and positions
            // before the start or past the end read zeros, e.g. frame 0's first 256 with fftSize
            // 512.
            const long start = static_cast<long>(f) * m_hop - pad;
            for (int n = 0; n < m_fftSize; ++n) {
                const long at = start + n;
                const float sample = at >= 0 && at < count ? emphasised[static_cast<std::size_t>(at)] : 0.0f;
                frame[static_cast<std::size_t>(n)] = sample * m_window[static_cast<std::size_t>(n)];
            }
            fftwf_execute_dft_r2c(m_plan->plan, frame.data(), spectrum.data());
            float* row = power.row(f);
            // Power per bin: real² + imaginary².
            for (int b = 0; b < bins; ++b)
                row[b] = spectrum[static_cast<std::size_t>(b)][0] * spectrum[static_cast<std::size_t>(b)][0] +
                         spectrum[static_cast<std::size_t>(b)][1] * spectrum[static_cast<std::size_t>(b)][1];
        }
    }

    // mel[features][frames] = filterbank[features][bins] · power[frames][bins]ᵀ
    Matrix mel(m_features, frames);
    kernels::gemmNT(m_features, frames, bins, 1.0f, m_filterbank.data(), bins, power.data.data(), bins, 0.0f,
                    mel.data.data(), frames);

#pragma omp parallel for schedule(static)
    for (int m = 0; m < m_features; ++m) {
        float* row = mel.row(m);
        // The sum and the squares are kept in double, over every frame of one feature.
        double sum = 0;
        for (int f = 0; f < frames; ++f) {
            row[f] = std::log(row[f] + logGuard);
            sum += row[f];
        }
        const double mean = sum / frames;
        double squares = 0;
        for (int f = 0; f < frames; ++f)
            squares += (row[f] - mean) * (row[f] - mean);
        // One frame has no spread; it normalises to zero like silence does.
        const double deviation = frames > 1 ? std::sqrt(squares / (frames - 1)) : 0.0;
        // With zero deviation every centred value is already zero, so the large scale still leaves
        // the row at zeros.
        const float scale = static_cast<float>(1.0 / (deviation + stdGuard));
        for (int f = 0; f < frames; ++f)
            row[f] = static_cast<float>(row[f] - mean) * scale;
    }
    return mel;
}
