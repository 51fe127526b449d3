#include "Speech/WavFile.h"

#include "Speech/SpeechError.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <soxr.h>
#include <string>

namespace {

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

} // namespace

std::vector<float> readWavAs16kMono(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError("The audio file " + path.string() + " could not be opened.");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string bad = "The audio file " + path.string();
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw SpeechError(bad + " is not a WAV file.");

    int format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t dataAt = 0, dataSize = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = le(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        const std::size_t available = std::min(size, bytes.size() - body);
        if (id == "fmt " && available >= 16) {
            format = static_cast<int>(le(bytes, body, 2));
            channels = static_cast<int>(le(bytes, body + 2, 2));
            rate = le(bytes, body + 4, 4);
            bits = static_cast<int>(le(bytes, body + 14, 2));
            if (format == 0xfffe && available >= 26)
                format = static_cast<int>(le(bytes, body + 24, 2)); // the sub-format's first two bytes
        } else if (id == "data") {
            dataAt = body;
            dataSize = available; // a truncated recording keeps what it has
            break;
        }
        at = body + size + (size & 1);
    }
    const bool integer = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = format == 3 && (bits == 32 || bits == 64);
    if (!dataAt || channels <= 0 || channels > 64 || rate < 1000 || rate > 768000 || !(integer || floating))
        throw SpeechError(bad + " is not a WAV file of a supported kind (PCM or float).");

    const std::size_t width = static_cast<std::size_t>(bits / 8);
    const std::size_t frames = dataSize / (width * static_cast<std::size_t>(channels));
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
            const std::size_t at =
                dataAt + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * width;
            double value;
            if (floating && bits == 32) {
                float v;
                std::memcpy(&v, bytes.data() + at, 4);
                value = v;
            } else if (floating) {
                std::memcpy(&value, bytes.data() + at, 8);
            } else if (bits == 8) {
                value = (static_cast<std::uint8_t>(bytes[at]) - 128) / 128.0;
            } else {
                const std::uint32_t raw = le(bytes, at, static_cast<int>(width)) << (32 - bits);
                value = static_cast<std::int32_t>(raw) / 2147483648.0;
            }
            sum += value;
        }
        mono[f] = static_cast<float>(sum / channels);
    }
    if (rate == 16000 || mono.empty())
        return mono;

    const double ratio = 16000.0 / rate;
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(mono.size()) * ratio + 16));
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t error = soxr_oneshot(rate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(),
                                            out.size(), &done, nullptr, &quality, nullptr);
    if (error)
        throw SpeechError(bad + " could not be converted to 16 kHz.");
    out.resize(done);
    return out;
}
