#pragma once

#include <QByteArray>
#include <cstdint>
#include <span>

// Encodes a take's samples as a complete 16-bit PCM mono WAV file. Pure; any thread.
namespace WAVWriter {

// Each sample is clipped to -1...1, scaled by 32767 and truncated toward zero; a sample that is
// not a number is written as silence.
QByteArray data(std::span<const float> samples, std::uint32_t sampleRate);

} // namespace WAVWriter
