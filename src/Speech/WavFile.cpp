/*
 * Reads a WAV file whole into memory, walks its RIFF chunks to find the format and the start of
 * the samples, and converts the samples to floats. parseWav fills a WavData, whose sample method
 * decodes one value of one channel as a double in about -1…1. readWavFirstChannel keeps channel 0
 * at the file's own rate. readWavAs16kMono averages all channels and resamples to 16 kHz with
 * soxr. Every failure throws SpeechError with a sentence that begins with the file's name.
 */
#include "Speech/WavFile.h"

#include "Speech/SpeechError.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <soxr.h>
#include <string>

namespace {

// Reads `width` bytes as a little-endian unsigned value, walking from the last byte down so the
// first byte ends up lowest; bytes 0x34 0x12 with width 2 give 0x1234.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A parsed WAV file: the whole file in memory and where its samples are.
struct WavData {
    std::string bytes;
    std::string name; // "The audio file <path>", the start of every error sentence
    int channels = 0;
    int bits = 0;
    bool floating = false;
    std::uint32_t rate = 0;
    std::size_t dataAt = 0;
    std::size_t frames = 0;

    double sample(std::size_t frame, int channel) const {
        const std::size_t width = static_cast<std::size_t>(bits / 8);
        const std::size_t at =
            dataAt + (frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)) * width;
        if (floating && bits == 32) {
            float v;
            std::memcpy(&v, bytes.data() + at, 4);
            return v;
        }
        if (floating) {
            double v;
            std::memcpy(&v, bytes.data() + at, 8);
            return v;
        }
        if (bits == 8)
            return (static_cast<std::uint8_t>(bytes[at]) - 128) / 128.0;
        // Shifting moves the sample's top bit to bit 31, so the signed cast carries its sign; a
        // 24-bit 0x800000 becomes 0x80000000, giving -1.0.
        const std::uint32_t raw = le(bytes, at, static_cast<int>(width)) << (32 - bits);
        return static_cast<std::int32_t>(raw) / 2147483648.0;
    }
};

WavData parseWav(const std::filesystem::path& path) {
    WavData wav;
    wav.name = "The audio file " + path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError(wav.name + " could not be opened.");
    wav.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string& bytes = wav.bytes;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw SpeechError(wav.name + " is not a WAV file.");

    int format = 0;
    std::size_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = le(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        // A chunk that claims more bytes than the file holds is read only as far as the file goes.
        const std::size_t available = std::min(size, bytes.size() - body);
        if (id == "fmt " && available >= 16) {
            format = static_cast<int>(le(bytes, body, 2));
            wav.channels = static_cast<int>(le(bytes, body + 2, 2));
            wav.rate = le(bytes, body + 4, 4);
            wav.bits = static_cast<int>(le(bytes, body + 14, 2));
            // The extensible format tag 0xfffe carries the real tag, 1 or 3, at offset 24 of its
            // body.
            if (format == 0xfffe && available >= 26)
                format = static_cast<int>(le(bytes, body + 24, 2)); // the sub-format's first two bytes
        } else if (id == "data") {
            wav.dataAt = body;
            dataSize = available; // a truncated recording keeps what it has
            break;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + size + (size & 1);
    }
    const int bits = wav.bits;
    const bool integer = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    wav.floating = format == 3 && (bits == 32 || bits == 64);
    // A dataAt of 0 means no data chunk was found, since no chunk body can start before byte 20.
    if (!wav.dataAt || wav.channels <= 0 || wav.channels > 64 || wav.rate < 1000 || wav.rate > 768000 ||
        !(integer || wav.floating))
        throw SpeechError(wav.name + " is not a WAV file of a supported kind (PCM or float).");
    // Counts whole frames only: 16-bit stereo with 10 data bytes gives 2 frames, dropping the last
    // 2 bytes.
    wav.frames = dataSize / (static_cast<std::size_t>(bits / 8) * static_cast<std::size_t>(wav.channels));
    return wav;
}

} // namespace

WavChannel readWavFirstChannel(const std::filesystem::path& path) {
    const WavData wav = parseWav(path);
    WavChannel out;
    out.rate = wav.rate;
    out.samples.resize(wav.frames);
    for (std::size_t f = 0; f < wav.frames; ++f)
        out.samples[f] = static_cast<float>(wav.sample(f, 0));
    return out;
}

std::vector<float> readWavAs16kMono(const std::filesystem::path& path) {
    const WavData wav = parseWav(path);
    const int channels = wav.channels;
    const std::uint32_t rate = wav.rate;
    const std::string& bad = wav.name;
    std::vector<float> mono(wav.frames);
    for (std::size_t f = 0; f < wav.frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += wav.sample(f, c);
        mono[f] = static_cast<float>(sum / channels);
    }
    // An empty recording returns at once, without calling soxr on zero samples.
    if (rate == 16000 || mono.empty())
        return mono;

    const double ratio = 16000.0 / rate;
    // The output holds the scaled length plus 16 spare samples; for example, 44100 samples at 44.1
    // kHz get room for 16016.
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(mono.size()) * ratio + 16));
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // With null I/O specs, soxr reads and writes one channel of floats and reports in done how
    // many samples it wrote.
    const soxr_error_t error = soxr_oneshot(rate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(),
                                            out.size(), &done, nullptr, &quality, nullptr);
    if (error)
        throw SpeechError(bad + " could not be converted to 16 kHz.");
    // Trims the spare room down to what soxr actually produced.
    out.resize(done);
    return out;
}
