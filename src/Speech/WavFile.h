#pragma once

#include <filesystem>
#include <vector>

// Reads a WAV file (integer PCM of 8 to 32 bits or 32/64-bit float, any rate and channel count)
// as 16 kHz mono float samples: channels averaged, other rates resampled. Throws SpeechError
// with one sentence when the file cannot be used.
std::vector<float> readWavAs16kMono(const std::filesystem::path& path);
