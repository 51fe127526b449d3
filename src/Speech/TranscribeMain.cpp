// corvalen-transcribe: runs the on-device Parakeet model on one WAV file.
//   corvalen-transcribe --model PATH [--json] [--threads N] [--precision auto|fp32|bf16] FILE.wav
// Exit status: 0 transcribed, 1 a bad model, audio file or argument (one line on stderr).

#include "Speech/Kernels.h"
#include "Speech/ParakeetModel.h"
#include "Speech/SpeechError.h"
#include "Speech/WavFile.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

int fail(const std::string& sentence) {
    std::cerr << "corvalen-transcribe: " << sentence << "\n";
    return 1;
}

const char* usage =
    "usage: corvalen-transcribe --model PATH [--json] [--threads N] [--precision auto|fp32|bf16] FILE.wav";

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> modelPath, wavPath;
    bool json = false;
    WeightPrecision precision = WeightPrecision::automatic;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--model" && hasValue) {
            modelPath = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            const std::string value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
            if (error != std::errc() || end != value.data() + value.size() || threads < 1 || threads > 1024)
                return fail("--threads needs a whole number from 1 to 1024.");
        } else if (arg == "--precision" && hasValue) {
            const std::string value = argv[++i];
            if (value == "auto")
                precision = WeightPrecision::automatic;
            else if (value == "fp32")
                precision = WeightPrecision::fp32;
            else if (value == "bf16")
                precision = WeightPrecision::bf16;
            else
                return fail("--precision needs auto, fp32 or bf16.");
        } else if (arg == "--json") {
            json = true;
        } else if (!arg.starts_with("--") && !wavPath) {
            wavPath = arg;
        } else {
            return fail(usage);
        }
    }
    if (!modelPath || !wavPath)
        return fail(usage);

    kernels::setThreadCount(threads);
    std::vector<float> samples;
    try {
        samples = readWavAs16kMono(*wavPath);
    } catch (const SpeechError& e) {
        return fail(e.what());
    }
    auto model = ParakeetModel::load(*modelPath, precision);
    if (!model)
        return fail(model.error().sentence);
    const Transcript transcript = model.value()->transcribe(samples);

    if (!json) {
        std::cout << transcript.text << "\n";
        return 0;
    }
    nlohmann::json out;
    out["text"] = transcript.text;
    out["tokens"] = nlohmann::json::array();
    for (const auto& token : transcript.tokens)
        out["tokens"].push_back(token.id);
    out["segments"] = nlohmann::json::array();
    for (const auto& segment : transcript.segments)
        out["segments"].push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
