/*
 * Turns aligned phoneme features, pitch and energy into a waveform in two phases. decode runs
 * style-conditioned residual blocks over the features joined with convolved pitch and energy.
 * generate builds a sine-plus-noise source from the pitch, takes its short-time Fourier transform,
 * and runs the generator. Each generator stage upsamples, adds the source's excitation, and
 * averages the stage's residual blocks; conv_post and an inverse STFT by overlap-add finish the
 * job. The constructor sizes every layer from the config and the weight tensors, and builds a Hann
 * window and two FFTW plans. The const methods share those plans and use kokoro::workspace slots 2
 * to 4 as scratch.
 */
#include "Speech/KokoroDecoder.h"

#include "Speech/FftwPlanner.h"
#include "Speech/KokoroConfig.h"
#include "Speech/KokoroNoise.h"
#include "Speech/SpeechError.h"

#include <cmath>
#include <complex>
#include <fftw3.h>
#include <mutex>
#include <numbers>
#include <omp.h>

namespace {

// The harmonic source's constants, fixed in the model's code rather than its configuration.
constexpr float sampleRate = 24000.0f;
// Peak of each overtone's sine, and (divided by 3) the noise amplitude in unvoiced samples.
constexpr float sineAmplitude = 0.1f;
// Noise amplitude added to the sines in voiced samples.
constexpr float voicedNoise = 0.003f;
// Pitch values above this count as voiced; the pitch is divided by sampleRate as a frequency.
constexpr float voicedThreshold = 10.0f;

// Joins matrices side by side, row by row, so every part must have the same row count and the list
// must not be empty. For example, parts of 512, 1 and 1 columns give 514 columns.
Matrix concatenate(std::initializer_list<const Matrix*> parts) {
    int cols = 0;
    const int rows = (*parts.begin())->rows;
    for (const Matrix* part : parts) {
        if (part->rows != rows)
            throw SpeechError("The voice's decoder got inputs of different lengths.");
        cols += part->cols;
    }
    Matrix out(rows, cols);
    for (int t = 0; t < rows; ++t) {
        float* target = out.row(t);
        for (const Matrix* part : parts) {
            std::copy(part->row(t), part->row(t) + part->cols, target);
            target += part->cols;
        }
    }
    return out;
}

// Makes a one-column matrix with one row per value, the layout the single-channel convolutions
// take.
Matrix column(std::span<const float> values) {
    Matrix m(static_cast<int>(values.size()), 1);
    std::copy(values.begin(), values.end(), m.data.begin());
    return m;
}

} // namespace

// Plans for the transform's small real FFTs, made once: planning is not thread-safe, executing a
// plan on other arrays is. Unaligned plans, so any vector may be used.
struct KokoroDecoder::Transform {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    // Destroying a plan is guarded by the same mutex as planning, because FFTW's planner calls
    // must not run concurrently.
    ~Transform() {
        std::lock_guard lock(fftwPlannerMutex());
        if (forward)
            fftwf_destroy_plan(forward);
        if (inverse)
            fftwf_destroy_plan(inverse);
    }
};

KokoroDecoder::KokoroDecoder(const KokoroConfig& c, kokoro::Weights& w, WeightPrecision precision,
                             WeightPrecision generatorPrecision)
    : m_hidden(c.hidden), m_channels(c.upsampleChannels), m_style(c.style), m_fftSize(c.fftSize),
      m_hopSize(c.hopSize), m_generatorPrecision(resolvePrecision(generatorPrecision)) {
    // The resolved precision replaces the argument, so every generator layer below is built with
    // exactly what generatorPrecision() reports.
    generatorPrecision = m_generatorPrecision;
    // The decoder's inner widths and the number of overtones are fixed in the model's code; they
    // are read from the tensors, so that smaller models of the same layout load too.
    const auto encodeShape = w.weightShape("decoder.encode.conv1");
    const auto residualShape = w.weightShape("decoder.asr_res.0");
    const auto sourceShape = w.weightShape("decoder.generator.m_source.l_linear");
    // The convolution weights must be 3-D and the linear weights 2-D. The widths are bounded so
    // that the casts to int below stay meaningful, and there are at most 64 overtones.
    if (encodeShape.size() != 3 || residualShape.size() != 3 || sourceShape.size() != 2 ||
        encodeShape[0] <= 0 || residualShape[0] <= 0 || sourceShape[1] <= 0 || encodeShape[0] > 65536 ||
        residualShape[0] > 65536 || sourceShape[1] > 64)
        throw SpeechError("The model's decoder lacks its first blocks or has impossible shapes.");
    m_width = static_cast<int>(encodeShape[0]);
    m_residualWidth = static_cast<int>(residualShape[0]);
    m_harmonics = static_cast<int>(sourceShape[1]);

    const std::string d = "decoder.";
    // These convolutions must turn the 2·frames pitch and energy values into aligned.rows rows,
    // because decode's concatenate rejects mismatched lengths. They are kept in fp32 whatever
    // precision is requested.
    m_f0Conv = kokoro::Conv1d(w, d + "F0_conv", 1, 1, 3, 2, 1, 1, true, WeightPrecision::fp32);
    m_energyConv = kokoro::Conv1d(w, d + "N_conv", 1, 1, 3, 2, 1, 1, true, WeightPrecision::fp32);
    m_asrResidual =
        kokoro::Conv1d(w, d + "asr_res.0", m_hidden, m_residualWidth, 1, 1, 0, 1, true, precision);
    // The input width is hidden + 2: the aligned features plus one pitch column and one energy
    // column.
    m_encode = kokoro::StyleResidualBlock(w, d + "encode", m_hidden + 2, m_width, m_style, false, precision);
    for (int i = 0; i < 4; ++i) {
        const bool last = i == 3;
        // Each block takes x, the residual, pitch and energy side by side. Only the last block
        // gets the flag and outputs the generator's channel count.
        m_decode.emplace_back(w, d + "decode." + std::to_string(i), m_width + 2 + m_residualWidth,
                              last ? m_channels : m_width, m_style, last, precision);
    }

    const std::string g = d + "generator.";
    const auto sourceWeight = w.floats(g + "m_source.l_linear.weight", {1, m_harmonics});
    m_sourceWeight.assign(sourceWeight.begin(), sourceWeight.end());
    // One weight per overtone plus a single bias, which harmonicSource uses to mix the overtones
    // into one signal.
    m_sourceBias = w.bias(g + "m_source.l_linear", 1)[0];
    // Samples per source frame: the hop times every upsampling rate. For example, hop 5 with rates
    // 10 and 6 gives 300.
    m_sourceScale = m_hopSize;
    for (int rate : c.upsampleRates)
        m_sourceScale *= rate;
    const int stages = static_cast<int>(c.upsampleRates.size());
    m_kernelsPerStage = static_cast<int>(c.resblockKernels.size());
    int channels = m_channels;
    for (int i = 0; i < stages; ++i) {
        // Channels halve at each stage, so 512 becomes 256 and then 128.
        const int out = m_channels >> (i + 1);
        const std::string n = std::to_string(i);
        const int rate = c.upsampleRates[static_cast<std::size_t>(i)];
        const int kernel = c.upsampleKernels[static_cast<std::size_t>(i)];
        m_ups.emplace_back(w, g + "ups." + n, channels, out, kernel, rate, (kernel - rate) / 2, 0,
                           generatorPrecision);
        for (int j = 0; j < m_kernelsPerStage; ++j)
            m_residuals.emplace_back(w, g + "resblocks." + std::to_string(i * m_kernelsPerStage + j), out,
                                     c.resblockKernels[static_cast<std::size_t>(j)],
                                     c.resblockDilations[static_cast<std::size_t>(j)], m_style,
                                     generatorPrecision);
        if (i + 1 < stages) {
            // stride is the product of the later stages' rates, which reduces the STFT-rate
            // excitation to this stage's rate. For example, with rates 10 and 6, stage 0 uses
            // stride 6, kernel 12 and padding 3. The fftSize + 2 input columns are the bins'
            // magnitudes and phases.
            int stride = 1;
            for (int k = i + 1; k < stages; ++k)
                stride *= c.upsampleRates[static_cast<std::size_t>(k)];
            m_noiseConvs.emplace_back(w, g + "noise_convs." + n, m_fftSize + 2, out, 2 * stride, stride,
                                      (stride + 1) / 2, 1, true, generatorPrecision);
            m_noiseResiduals.emplace_back(w, g + "noise_res." + n, out, 7, std::vector<int>{1, 3, 5}, m_style,
                                          generatorPrecision);
        } else {
            // At the last stage the excitation is already at the stage's rate, so a 1-wide
            // convolution only maps channels.
            m_noiseConvs.emplace_back(w, g + "noise_convs." + n, m_fftSize + 2, out, 1, 1, 0, 1, true,
                                      generatorPrecision);
            m_noiseResiduals.emplace_back(w, g + "noise_res." + n, out, 11, std::vector<int>{1, 3, 5},
                                          m_style, generatorPrecision);
        }
        channels = out;
    }
    // The output has fftSize + 2 columns: one log-magnitude and one phase value per bin.
    m_post =
        kokoro::Conv1d(w, g + "conv_post", channels, m_fftSize + 2, 7, 1, 3, 1, true, generatorPrecision);

    m_window.resize(static_cast<std::size_t>(m_fftSize));
    // A periodic Hann window over fftSize points. For N = 20, w[0] = 0 and w[10] = 1.
    for (int n = 0; n < m_fftSize; ++n)
        m_window[static_cast<std::size_t>(n)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / m_fftSize));
    m_transform = std::make_unique<Transform>();
    // The plans are made on temporary arrays. FFTW_ESTIMATE leaves those arrays untouched, and
    // FFTW_UNALIGNED lets the new-array execute calls later run on per-thread buffers.
    std::vector<float> real(static_cast<std::size_t>(m_fftSize));
    std::vector<fftwf_complex> spectrum(static_cast<std::size_t>(m_fftSize / 2 + 1));
    std::lock_guard lock(fftwPlannerMutex());
    m_transform->forward =
        fftwf_plan_dft_r2c_1d(m_fftSize, real.data(), spectrum.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
    m_transform->inverse =
        fftwf_plan_dft_c2r_1d(m_fftSize, spectrum.data(), real.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
    if (!m_transform->forward || !m_transform->inverse)
        throw SpeechError("The Fourier transform could not be prepared.");
}

KokoroDecoder::~KokoroDecoder() = default;

Matrix KokoroDecoder::decode(const Matrix& aligned, std::span<const float> f0, std::span<const float> energy,
                             std::span<const float> style, const std::function<void()>& check) const {
    // Both spans must hold exactly two values per aligned row.
    if (f0.size() != energy.size() || static_cast<int>(f0.size()) != 2 * aligned.rows)
        throw SpeechError("The voice's decoder got pitch and energy of the wrong length.");
    const Matrix pitch = m_f0Conv.apply(column(f0));
    const Matrix loudness = m_energyConv.apply(column(energy));
    Matrix x = m_encode.apply(concatenate({&aligned, &pitch, &loudness}), style, check);
    if (check)
        check();
    // The residual is computed once from the aligned features and reused in each block's joined
    // input.
    const Matrix residual = m_asrResidual.apply(aligned);
    bool joinInputs = true;
    for (std::size_t i = 0; i < m_decode.size(); ++i) {
        if (joinInputs)
            x = concatenate({&x, &residual, &pitch, &loudness});
        x = m_decode[i].apply(x, style, check);
        if (check)
            check();
        // Once a block has doubled the steps the inputs no longer line up with it.
        if (i + 1 == m_decode.size())
            joinInputs = false;
    }
    return x;
}

std::vector<float> KokoroDecoder::harmonicSource(std::span<const float> f0, KokoroNoise& noise,
                                                 const std::function<void()>& check) const {
    // The model's source (an NSF sine generator) in the reference's own arithmetic: per-sample
    // phase increments of each overtone, averaged down to the frame rate, summed, scaled back
    // and interpolated up again, in fp32 where the reference is fp32.
    const int frames = static_cast<int>(f0.size());
    // frames is the number of pitch values, and each stands for scale output samples.
    const int scale = m_sourceScale;
    const long samples = static_cast<long>(frames) * scale;
    const int harmonics = m_harmonics;
    const float down = static_cast<float>(1.0 / scale);
    // Maps a sample to its pitch frame, clamped to the last one. For example, with scale 300,
    // sample 650 maps to frame 2.
    const auto frameOf = [&](long i) {
        return std::min(static_cast<int>(std::floor(static_cast<float>(i) * down)), frames - 1);
    };
    std::vector<float> initial(static_cast<std::size_t>(harmonics));
    noise.uniform(initial);
    // Each overtone gets a random starting phase from the noise source, except the fundamental,
    // which starts at 0.
    initial[0] = 0;
    // The fractional cycles per sample of overtone k + 1 at sample i's frame, plus the starting
    // phase at sample 0. For example, f0 = 220 and k = 1 give 440 / 24000 ≈ 0.0183.
    const auto increment = [&](long i, int k) {
        const float overtone = f0[static_cast<std::size_t>(frameOf(i))] * static_cast<float>(k + 1);
        const float cycles = overtone / sampleRate;
        float value = cycles - std::floor(cycles);
        if (i == 0)
            value += initial[static_cast<std::size_t>(k)];
        return value;
    };
    // Linear interpolation as the framework computes it (half-pixel centres, clamped at 0).
    const auto source = [](double scaleBack, long i, int size, int& first, int& second, float& weight) {
        float position = static_cast<float>(scaleBack * (static_cast<double>(i) + 0.5) - 0.5);
        if (position < 0)
            position = 0;
        first = static_cast<int>(position);
        weight = std::clamp(position - static_cast<float>(first), 0.0f, 1.0f);
        second = first + (first < size - 1 ? 1 : 0);
    };
    const float upScale = static_cast<float>(scale); // 1 / (1 / scale), as the framework rounds it
    std::vector<float> phase(static_cast<std::size_t>(frames) * harmonics);
    // For each overtone, the frame-rate increments are accumulated into a running phase. Each
    // frame's phase is multiplied by scale, since one frame stands for scale samples.
    for (int k = 0; k < harmonics; ++k) {
        double sum = 0; // the framework's cumulative sum accumulates in double
        for (int j = 0; j < frames; ++j) {
            int a, b;
            float weight;
            source(upScale, j, static_cast<int>(samples), a, b, weight);
            const float averaged = increment(a, k) * (1.0f - weight) + increment(b, k) * weight;
            sum += averaged;
            const float cumulative = static_cast<float>(sum);
            const float radians = cumulative * 2.0f * static_cast<float>(std::numbers::pi);
            phase[static_cast<std::size_t>(j) * harmonics + k] = radians * static_cast<float>(scale);
        }
    }
    std::vector<float> gaussian(static_cast<std::size_t>(samples) * harmonics);
    // All the noise is drawn in one sequential call before the parallel loop, which then only
    // reads it.
    noise.gaussian(gaussian);
    if (check)
        check();
    std::vector<float> merged(static_cast<std::size_t>(samples));
    // This is 1/scale rounded to float and then widened, so sample i maps back to frame positions
    // near i/scale.
    const double upFactor = static_cast<double>(static_cast<float>(1.0 / scale));
#pragma omp parallel for schedule(static)
    // Each sample interpolates the frame phases and mixes the overtones through the linear weights
    // and bias, then applies tanh. Voiced samples get sines plus weak noise, unvoiced ones noise
    // alone. The iterations write only merged[i], so they run in parallel.
    for (long i = 0; i < samples; ++i) {
        int a, b;
        float weight;
        source(upFactor, i, frames, a, b, weight);
        const bool voiced = f0[static_cast<std::size_t>(frameOf(i))] > voicedThreshold;
        const float uv = voiced ? 1.0f : 0.0f;
        const float amplitude = uv * voicedNoise + (1.0f - uv) * sineAmplitude / 3.0f;
        float mixed = m_sourceBias;
        for (int k = 0; k < harmonics; ++k) {
            const float p = phase[static_cast<std::size_t>(a) * harmonics + k] * (1.0f - weight) +
                            phase[static_cast<std::size_t>(b) * harmonics + k] * weight;
            const float sine = std::sin(p) * sineAmplitude;
            const float wave = sine * uv + amplitude * gaussian[static_cast<std::size_t>(i) * harmonics + k];
            mixed += m_sourceWeight[static_cast<std::size_t>(k)] * wave;
        }
        merged[static_cast<std::size_t>(i)] = std::tanh(mixed);
    }
    return merged;
}

std::vector<float> KokoroDecoder::generate(Matrix x, std::span<const float> f0, std::span<const float> style,
                                           KokoroNoise& noise, const std::function<void()>& check,
                                           std::vector<float>* sourceOut) const {
    // check is called here and in generateFromSource without a test, so it must be callable.
    std::vector<float> source = harmonicSource(f0, noise, check);
    // The source and its transform are each a long text's tens of milliseconds: a look between.
    check();
    std::vector<float> waveform = generateFromSource(std::move(x), source, style, check);
    // The source is moved out only after generateFromSource has finished reading it through the
    // span.
    if (sourceOut)
        *sourceOut = std::move(source);
    return waveform;
}

std::vector<float> KokoroDecoder::generateFromSource(Matrix x, std::span<const float> source,
                                                     std::span<const float> style,
                                                     const std::function<void()>& check) const {
    const long samples = static_cast<long>(source.size());
    const int bins = m_fftSize / 2 + 1;
    const int half = m_fftSize / 2;
    // The source's centred STFT (reflected at both ends) as magnitudes, then phases.
    const int frames = static_cast<int>(samples / m_hopSize) + 1;
    Matrix harmonic(frames, 2 * bins);
    // Maps an index into the half-frame-padded signal back into the source, mirroring at both ends
    // without repeating the edge sample. For example, with half 10, p = 0 reads source[10]. The
    // clamp keeps very short sources in range.
    const auto reflected = [&](long p) {
        long i = p - half;
        if (i < 0)
            i = -i;
        if (i >= samples)
            i = 2 * (samples - 1) - i;
        return source[static_cast<std::size_t>(std::clamp(i, 0L, samples - 1))];
    };
#pragma omp parallel
    {
        // Each thread has its own buffers, while the shared plan runs on them through the
        // new-array execute call.
        std::vector<float> frame(static_cast<std::size_t>(m_fftSize));
        std::vector<fftwf_complex> spectrum(static_cast<std::size_t>(bins));
#pragma omp for schedule(static)
        for (int m = 0; m < frames; ++m) {
            for (int n = 0; n < m_fftSize; ++n)
                frame[static_cast<std::size_t>(n)] =
                    reflected(static_cast<long>(m) * m_hopSize + n) * m_window[static_cast<std::size_t>(n)];
            fftwf_execute_dft_r2c(m_transform->forward, frame.data(), spectrum.data());
            // The first and last bins of a real signal's transform are real: a stray −0 would turn
            // their phase from 0 into −π.
            spectrum[0][1] = 0;
            spectrum[static_cast<std::size_t>(bins - 1)][1] = 0;
            float* row = harmonic.row(m);
            for (int k = 0; k < bins; ++k) {
                const float re = spectrum[static_cast<std::size_t>(k)][0],
                            im = spectrum[static_cast<std::size_t>(k)][1];
                // Magnitudes fill the first bins columns and phases the next bins, the layout the
                // noise convolutions take.
                row[k] = std::hypot(re, im);
                row[bins + k] = std::atan2(im, re);
            }
        }
    }
    check();

    const int stages = static_cast<int>(m_ups.size());
    // Every stage's input passes a leaky ReLU of slope 0.1, the convolution after the last one
    // of 0.01: after the first stage it is taken in the pass that averages the blocks.
    if (stages > 0)
        kokoro::leakyRelu(x, 0.1f);
    for (int i = 0; i < stages; ++i) {
        // The source's excitation, in workspace slot 4.
        const auto& noiseConv = m_noiseConvs[static_cast<std::size_t>(i)];
        Matrix& excitation =
            kokoro::workspace(4, noiseConv.outputLength(harmonic.rows), noiseConv.outChannels(), check);
        noiseConv.apply(harmonic, excitation, check);
        check();
        m_noiseResiduals[static_cast<std::size_t>(i)].apply(excitation, style, check);
        // The last stage's output is reflection padded by one step at the start.
        const bool last = i + 1 == stages;
        x = m_ups[static_cast<std::size_t>(i)].apply(x, last ? 1 : 0, check);
        // The padded row 0 is replaced by row 2, so rows [p, a, b, …] become [b, a, b, …], a
        // reflection about a.
        if (last && x.rows > 2)
            std::copy(x.row(2), x.row(2) + x.cols, x.row(0));
        check();
        // The upsampled x and the excitation must match exactly, element for element, for the
        // addition below.
        if (x.rows != excitation.rows || x.cols != excitation.cols)
            throw SpeechError(
                "The voice's generator stages do not line up; the model does not fit its config.json.");
        const long count = static_cast<long>(x.data.size());
        float* values = x.data.data();
        const float* excited = excitation.data.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
        for (long e = 0; e < count; ++e)
            values[e] += excited[e];
        check();
        // The blocks' mean, written back into x. Each block works in place on a copy of x: the
        // first in workspace slot 3, where the sum is kept, the middle ones in slot 2 (the blocks
        // use 0 and 1), and the last on x itself, which is not needed after it.
        Matrix& sum = kokoro::workspace(3, x.rows, x.cols, check);
        // With K blocks, sum collects every block but the last, which runs on x. For K = 3: sum =
        // r0 + r1 and x = r2, so the mean is (r0 + r1 + r2) / 3. For K = 1, the single block runs
        // on x and sum is not read.
        for (int j = 0; j < m_kernelsPerStage; ++j) {
            const bool first = j == 0, lastBlock = j + 1 == m_kernelsPerStage;
            Matrix* part = &x;
            if (!lastBlock) {
                part = first ? &sum : &kokoro::workspace(2, x.rows, x.cols, check);
                float* copy = part->data.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
                for (long e = 0; e < count; ++e)
                    copy[e] = values[e];
            }
            m_residuals[static_cast<std::size_t>(i * m_kernelsPerStage + j)].apply(*part, style, check);
            if (!first && !lastBlock) {
                const float* added = part->data.data();
                float* total = sum.data.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
                for (long e = 0; e < count; ++e)
                    total[e] += added[e];
            }
            check();
        }
        const float average = 1.0f / static_cast<float>(m_kernelsPerStage);
        const float slope = last ? 0.01f : 0.1f;
        const bool single = m_kernelsPerStage == 1;
        const float* total = sum.data.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
        for (long e = 0; e < count; ++e) {
            // The mean and the next activation are fused into one pass, overwriting x.
            const float mean = (single ? values[e] : total[e] + values[e]) * average;
            values[e] = mean >= 0 ? mean : mean * slope;
        }
    }
    if (stages == 0)
        kokoro::leakyRelu(x, 0.01f);
    // The post convolution writes into a fresh matrix sized by its own output length.
    Matrix spectrum(m_post.outputLength(x.rows), m_post.outChannels());
    m_post.apply(x, spectrum, check);
    check();

    // Inverse STFT: magnitudes exp(·), phases sin(·); windowed overlap-add over the squared
    // window's sum, the centring half frame cut from both ends.
    const int count = spectrum.rows;
    // The padded length is one frame plus a hop for each further frame. For example, fftSize 20,
    // hop 5 and 1201 frames give 6020, and cutting 10 from each end leaves 6000 samples.
    const long padded = static_cast<long>(m_fftSize) + static_cast<long>(m_hopSize) * (count - 1);
    std::vector<float> frames2(static_cast<std::size_t>(count) * m_fftSize);
#pragma omp parallel
    {
        std::vector<fftwf_complex> bins2(static_cast<std::size_t>(bins));
#pragma omp for schedule(static)
        for (int m = 0; m < count; ++m) {
            const float* row = spectrum.row(m);
            for (int k = 0; k < bins; ++k) {
                const float magnitude = std::exp(row[k]);
                const float angle = std::sin(row[bins + k]);
                bins2[static_cast<std::size_t>(k)][0] = magnitude * std::cos(angle);
                bins2[static_cast<std::size_t>(k)][1] = magnitude * std::sin(angle);
            }
            float* out = frames2.data() + static_cast<std::size_t>(m) * m_fftSize;
            // The c2r transform is unnormalised and overwrites its input, so each frame is divided
            // by fftSize, and bins2 is refilled in full before every call. The window is applied
            // again for synthesis.
            fftwf_execute_dft_c2r(m_transform->inverse, bins2.data(), out);
            for (int n = 0; n < m_fftSize; ++n)
                out[n] *= m_window[static_cast<std::size_t>(n)] / static_cast<float>(m_fftSize);
        }
    }
    check();
    std::vector<float> sum(static_cast<std::size_t>(padded), 0.0f),
        envelope(static_cast<std::size_t>(padded), 0.0f);
    // The overlap-add runs in one thread, since neighbouring frames add into the same samples.
    for (int m = 0; m < count; ++m) {
        const long start = static_cast<long>(m) * m_hopSize;
        for (int n = 0; n < m_fftSize; ++n) {
            sum[static_cast<std::size_t>(start + n)] += frames2[static_cast<std::size_t>(m) * m_fftSize + n];
            envelope[static_cast<std::size_t>(start + n)] +=
                m_window[static_cast<std::size_t>(n)] * m_window[static_cast<std::size_t>(n)];
        }
    }
    const long length = std::max(0L, padded - 2L * half);
    std::vector<float> waveform(static_cast<std::size_t>(length));
    for (long i = 0; i < length; ++i) {
        const float e = envelope[static_cast<std::size_t>(i + half)];
        waveform[static_cast<std::size_t>(i)] =
            e > 1e-11f ? sum[static_cast<std::size_t>(i + half)] / e : 0.0f;
    }
    return waveform;
}
