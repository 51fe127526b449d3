#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Reads a WAV file (integer PCM of 8 to 32 bits or 32/64-bit float, any rate and channel count)
// as 16 kHz mono float samples: channels averaged, other rates resampled. Throws SpeechError
// with one sentence when the file cannot be used.
std::vector<float> readWavAs16kMono(const std::filesystem::path& path);

// The first channel of a WAV file at the file's own rate, as floats in -1…1 (playback and the
// waveform show the recording as it was stored). Same kinds and errors as readWavAs16kMono; a
// truncated data chunk gives the whole frames it holds.
struct WavChannel {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};
WavChannel readWavFirstChannel(const std::filesystem::path& path);
