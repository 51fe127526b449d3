#pragma once

#include "Speech/KokoroBlocks.h"
#include "Speech/Matrix.h"

#include <functional>
#include <memory>
#include <span>
#include <vector>

struct KokoroConfig;
class KokoroNoise;

// The voice's iSTFTNet decoder: style-conditioned residual blocks over the aligned phoneme
// features, pitch and energy, then a generator that upsamples to the transform's frame rate,
// mixes in a harmonic-plus-noise source built from the pitch, and ends in an inverse STFT.
class KokoroDecoder {
public:
    // `generatorPrecision` for the generator's products, `precision` for the blocks before it.
    KokoroDecoder(const KokoroConfig& config, kokoro::Weights& weights, WeightPrecision precision,
                  WeightPrecision generatorPrecision);
    WeightPrecision generatorPrecision() const { return m_generatorPrecision; }
    ~KokoroDecoder();

    // aligned: [frames][hidden]; f0 and energy: 2 · frames values; style: the decoder's half of a
    // voice row. Gives the generator's input, [2 · frames][channels]. `check` runs after every block
    // and may throw to abandon the work.
    Matrix decode(const Matrix& aligned, std::span<const float> f0, std::span<const float> energy,
                  std::span<const float> style, const std::function<void()>& check = {}) const;
    // The waveform of decode()'s output: samplesPerFrame() samples a frame. `check` runs between
    // the generator's stages and may throw to abandon the work. `source`, when given, receives the
    // harmonic source.
    std::vector<float> generate(Matrix x, std::span<const float> f0, std::span<const float> style,
                                KokoroNoise& noise, const std::function<void()>& check,
                                std::vector<float>* source = nullptr) const;

    // The same from a harmonic source already made: the generator alone.
    std::vector<float> generateFromSource(Matrix x, std::span<const float> source,
                                          std::span<const float> style,
                                          const std::function<void()>& check) const;
    // The harmonic source: the tanh of the mixed overtones, one value per output sample. `check`,
    // when given, runs between its steps (the noise's draw, the mixing) and may throw to abandon it.
    std::vector<float> harmonicSource(std::span<const float> f0, KokoroNoise& noise,
                                      const std::function<void()>& check = {}) const;
    int samplesPerFrame() const { return 2 * m_sourceScale; }

private:
    struct Transform;
    int m_hidden = 0, m_width = 0, m_residualWidth = 0, m_channels = 0, m_style = 0;
    int m_sourceScale = 0, m_harmonics = 0, m_fftSize = 0, m_hopSize = 0;
    kokoro::Conv1d m_f0Conv, m_energyConv, m_asrResidual;
    kokoro::StyleResidualBlock m_encode;
    std::vector<kokoro::StyleResidualBlock> m_decode;
    std::vector<float> m_sourceWeight;
    float m_sourceBias = 0;
    std::vector<kokoro::Conv1d> m_noiseConvs;
    std::vector<kokoro::SnakeResidualBlock> m_noiseResiduals;
    std::vector<kokoro::ConvTranspose1d> m_ups;
    std::vector<kokoro::SnakeResidualBlock> m_residuals;
    int m_kernelsPerStage = 0;
    WeightPrecision m_generatorPrecision = WeightPrecision::fp32;
    kokoro::Conv1d m_post;
    std::vector<float> m_window;
    std::unique_ptr<Transform> m_transform;
};
