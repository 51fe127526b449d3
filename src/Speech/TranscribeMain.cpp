// corvalen-transcribe: runs an on-device Parakeet or Whisper model on one WAV file.
//   corvalen-transcribe --model PATH [--json] [--threads N] [--precision auto|fp32|bf16]
//                       [--language CODE] [--translate] [--prompt TEXT] FILE.wav
// A Whisper model is a folder in the hub's layout (config.json, tokenizer.json, weights); the
// language (detected when absent), translation into English and the prompt apply to it only.
// Exit status: 0 transcribed, 1 a bad model, audio file or argument (one line on stderr).
// Threads: the cores it may use, waiting passively (ThreadPolicy); --threads sets the count.

#include "Speech/Kernels.h"
#include "Speech/ParakeetModel.h"
#include "Speech/SpeechError.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/WavFile.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

int fail(const std::string& sentence) {
    std::cerr << "corvalen-transcribe: " << sentence << "\n";
    return 1;
}

const char* usage = "usage: corvalen-transcribe --model PATH [--json] [--threads N] "
                    "[--precision auto|fp32|bf16] [--language CODE] [--translate] [--prompt TEXT] FILE.wav";

bool isWhisperFolder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error) &&
           std::filesystem::exists(std::filesystem::path(path) / "config.json", error) &&
           std::filesystem::exists(std::filesystem::path(path) / "tokenizer.json", error);
}

int transcribeWhisper(const std::string& folder, WeightPrecision precision, const std::vector<float>& samples,
                      bool json, WhisperTranscribeOptions options, const std::string& prompt) {
    auto model = WhisperModel::load(folder, precision);
    if (!model)
        return fail(model.error().sentence);
    const WhisperTextTokenizer& tokenizer = model.value()->tokenizer();
    for (int id : tokenizer.encode(prompt))
        if (id < tokenizer.specialBegin())
            options.prompt.push_back(id);
    std::vector<WhisperChunkTranscript> chunks;
    try {
        chunks = whisperTranscribe(*model.value(), samples, options);
    } catch (const SpeechError& e) {
        return fail(e.what());
    }
    std::string text;
    nlohmann::json segments = nlohmann::json::array();
    for (const WhisperChunkTranscript& chunk : chunks) {
        text += (text.empty() || chunk.text.empty() ? "" : " ") + chunk.text;
        for (const auto& segment : chunk.segments)
            segments.push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
    }
    if (!json) {
        std::cout << text << "\n";
        return 0;
    }
    nlohmann::json out;
    out["text"] = text;
    out["language"] = chunks.empty() ? std::string() : chunks.front().language;
    out["segments"] = segments;
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ThreadPolicy::applyAtStart(argv);
    std::optional<std::string> modelPath, wavPath;
    bool json = false;
    WeightPrecision precision = WeightPrecision::automatic;
    WhisperTranscribeOptions whisper;
    std::string prompt;
    bool whisperOnly = false;
    int threads = 0;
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
        } else if (arg == "--language" && hasValue) {
            whisper.language = argv[++i];
        } else if (arg == "--translate") {
            whisper.translate = whisperOnly = true;
        } else if (arg == "--prompt" && hasValue) {
            prompt = argv[++i];
            whisperOnly = true;
        } else if (!arg.starts_with("--") && !wavPath) {
            wavPath = arg;
        } else {
            return fail(usage);
        }
    }
    if (!modelPath || !wavPath)
        return fail(usage);

    if (threads > 0)
        kernels::setThreadCount(threads);
    std::vector<float> samples;
    try {
        samples = readWavAs16kMono(*wavPath);
    } catch (const SpeechError& e) {
        return fail(e.what());
    }
    if (isWhisperFolder(*modelPath))
        return transcribeWhisper(*modelPath, precision, samples, json, whisper, prompt);
    if (whisperOnly)
        return fail("--translate and --prompt need a Whisper model.");
    auto model = ParakeetModel::load(*modelPath, precision);
    if (!model)
        return fail(model.error().sentence);
    const Transcript transcript = model.value()->transcribe(samples, whisper.language);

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
