// corvalen-speak: reads phonemes aloud with the on-device Kokoro voice into a WAV file.
//   corvalen-speak --model DIR (--ids 1,2,3 | --phonemes TEXT) [--speed S] [--threads N] --out FILE.wav
// DIR holds config.json, kokoro-v1_0.pth and voices/af_heart.pt. --ids takes token ids as the
// voice's vocabulary numbers them; --phonemes takes the vocabulary's symbols, one character each
// (characters outside it are left out). The file is 24 kHz mono 32-bit float.
// Exit status: 0 written; 1 a bad model or argument; 2 input too long for one pass; 3 the file
// could not be written (one line on stderr each).
// Threads: as corvalen-transcribe's (ThreadPolicy): the cores this process may use unless --threads
// says otherwise, set up without environment variables.

#include "Speech/Kernels.h"
#include "Speech/KokoroModel.h"
#include "Speech/ThreadPolicy.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* usage =
    "usage: corvalen-speak --model DIR (--ids 1,2,3 | --phonemes TEXT) [--speed S] [--threads N] "
    "--out FILE.wav";

int fail(int code, const std::string& sentence) {
    std::cerr << "corvalen-speak: " << sentence << "\n";
    return code;
}

std::optional<std::vector<int>> parseIds(const std::string& text) {
    std::vector<int> ids;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        int value = 0;
        const char* first = text.data() + at;
        const char* last = text.data() + comma;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last)
            return std::nullopt;
        ids.push_back(value);
        at = comma + 1;
    }
    return ids;
}

// The vocabulary's symbols are single UTF-8 characters: split the text at character boundaries.
std::vector<int> idsOfPhonemes(const std::string& text, const std::map<std::string, int>& vocabulary) {
    std::vector<int> ids;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xc0) == 0x80)
            ++length;
        const auto found = vocabulary.find(text.substr(at, length));
        if (found != vocabulary.end())
            ids.push_back(found->second);
        at += length;
    }
    return ids;
}

bool writeFloatWav(const std::string& path, const std::vector<float>& samples, std::uint32_t rate) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(1);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    ThreadPolicy::applyAtStart(argv);
    std::string model, ids, phonemes, output;
    bool haveIds = false, havePhonemes = false;
    double speed = 1.0;
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--model" && hasValue) {
            model = argv[++i];
        } else if (arg == "--ids" && hasValue) {
            ids = argv[++i];
            haveIds = true;
        } else if (arg == "--phonemes" && hasValue) {
            phonemes = argv[++i];
            havePhonemes = true;
        } else if (arg == "--out" && hasValue) {
            output = argv[++i];
        } else if (arg == "--speed" && hasValue) {
            const std::string value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), speed);
            if (error != std::errc() || end != value.data() + value.size() || !(speed > 0))
                return fail(1, "--speed needs a positive number.");
        } else if (arg == "--threads" && hasValue) {
            const std::string value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
            if (error != std::errc() || end != value.data() + value.size() || threads < 1)
                return fail(1, "--threads needs a positive whole number.");
        } else {
            return fail(1, usage);
        }
    }
    if (model.empty() || output.empty() || haveIds == havePhonemes)
        return fail(1, usage);

    if (threads > 0)
        kernels::setThreadCount(threads);
    else
        ThreadPolicy::applyToThisThread();
    auto loaded = KokoroModel::load(model, WeightPrecision::automatic);
    if (!loaded)
        return fail(1, loaded.error().sentence);
    const KokoroModel& voice = *loaded.value();
    std::vector<int> tokens;
    if (haveIds) {
        auto parsed = parseIds(ids);
        if (!parsed)
            return fail(1, "--ids needs whole numbers separated by commas.");
        tokens = std::move(*parsed);
    } else {
        tokens = idsOfPhonemes(phonemes, voice.vocabulary());
    }
    if (tokens.empty())
        return fail(1, "There is nothing to say: no phoneme the voice knows.");
    auto samples = voice.synthesize(tokens, speed);
    if (!samples) {
        const int code = samples.error().code;
        return fail(code == KokoroModel::tooManyPhonemesCode || code == KokoroModel::tooManyFramesCode ? 2
                                                                                                       : 1,
                    samples.error().sentence);
    }
    if (!writeFloatWav(output, samples.value(), KokoroModel::sampleRate))
        return fail(3, "The file " + output + " could not be written.");
    return 0;
}
