// corvalen-transcribe: runs an on-device Parakeet, Whisper or Cohere Transcribe model on one WAV file.
//   corvalen-transcribe --model PATH [--json] [--threads N] [--precision auto|fp32|bf16]
//                       [--language CODE] [--translate] [--prompt TEXT] FILE.wav
// Whisper and Cohere Transcribe models are folders in the hub's layout (config.json, the
// tokenizer, weights), told apart by config.json's "model_type". Whisper detects the language when
// none is given; Cohere Transcribe has no detection and takes English unless told otherwise.
// Translation into English and the prompt apply to Whisper only.
// Exit status: 0 transcribed, 1 a bad model, audio file or argument (one line on stderr).
// Threads: the cores other programs leave free, spinning briefly before they sleep (ThreadPolicy);
// --threads sets the most it uses.

#include "Speech/CohereConfig.h"
#include "Speech/CohereModel.h"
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

// Writes the sentence on one line of stderr after the program's name and returns 1, so every
// caller can return it straight as the exit status.
int fail(const std::string& sentence) {
    std::cerr << "corvalen-transcribe: " << sentence << "\n";
    return 1;
}

const char* usage = "usage: corvalen-transcribe --model PATH [--json] [--threads N] "
                    "[--precision auto|fp32|bf16] [--language CODE] [--translate] [--prompt TEXT] FILE.wav";

enum class Family { parakeet, whisper, cohere };

// By config.json's "model_type" first; a folder whose configuration names none is Whisper when it
// has Whisper's tokenizer.json, and anything else is Parakeet.
Family familyOf(const std::string& path) {
    std::error_code error;
    const std::filesystem::path folder(path);
    // These checks use the overloads that report through `error` instead of throwing, so a
    // filesystem error counts as "not there". A plain file, a missing path or a folder without
    // config.json all go to Parakeet, and ParakeetModel::load then decides whether it can read
    // them.
    if (!std::filesystem::is_directory(folder, error) ||
        !std::filesystem::exists(folder / "config.json", error))
        return Family::parakeet;
    const std::string type = CohereConfig::modelType(folder / "config.json");
    if (type == CohereConfig::modelTypeName)
        return Family::cohere;
    // The tokenizer test applies only when config.json names no type. A folder whose config.json
    // names some other type goes to Parakeet even if it has a tokenizer.json.
    if (type == "whisper" || (type.empty() && std::filesystem::exists(folder / "tokenizer.json", error)))
        return Family::whisper;
    return Family::parakeet;
}

int transcribeCohere(const std::string& folder, WeightPrecision precision, const std::vector<float>& samples,
                     bool json, const std::string& language) {
    auto model = CohereModel::load(folder, precision);
    if (!model)
        return fail(model.error().sentence);
    CohereDecodeOptions options;
    // Cohere Transcribe cannot detect the language, so an empty --language becomes "en". The JSON
    // output reports this language actually used, not the argument.
    options.language = language.empty() ? "en" : language;
    CohereTranscript transcript;
    try {
        transcript = model.value()->transcribe(samples, options);
    } catch (const SpeechError& e) {
        return fail(e.what());
    }
    if (!json) {
        std::cout << transcript.text << "\n";
        return 0;
    }
    nlohmann::json out;
    out["text"] = transcript.text;
    out["language"] = options.language;
    out["cutPasses"] = transcript.cutPasses;
    // dump(-1) prints the object on one compact line. The replace handler substitutes U+FFFD for
    // invalid UTF-8 in the model's text instead of throwing.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

int transcribeWhisper(const std::string& folder, WeightPrecision precision, const std::vector<float>& samples,
                      bool json, WhisperTranscribeOptions options, const std::string& prompt) {
    auto model = WhisperModel::load(folder, precision);
    if (!model)
        return fail(model.error().sentence);
    const WhisperTextTokenizer& tokenizer = model.value()->tokenizer();
    // Only ordinary text tokens reach the prompt: ids at or above specialBegin() are dropped, so a
    // prompt's text cannot place control tokens in the decoder's context.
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
        // A space is added only between two non-empty texts. For chunk texts "a", "" and "b" the
        // steps give "a", then "a" again, then "a b".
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
    // The language reported is the first chunk's only, or an empty string when the audio gave no
    // chunks.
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
        // An option that needs a value but comes last fails this test and falls through to the
        // final branch. Because it starts with "--", that branch prints the usage and exits with
        // 1.
        const bool hasValue = i + 1 < argc;
        if (arg == "--model" && hasValue) {
            modelPath = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            const std::string value = argv[++i];
            // The whole argument must be a number. "8x" fails because `end` stops short of the
            // string's end, and "0" fails the range check. If --threads is never given, `threads`
            // stays 0, which means unset.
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
            // --language is also passed to Cohere and Parakeet below, so it is not marked
            // Whisper-only, unlike --translate and --prompt.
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

    // Without --threads the kernels keep the count ThreadPolicy left them.
    if (threads > 0)
        kernels::setThreadCount(threads);
    std::vector<float> samples;
    try {
        // The audio is read before the model folder is examined, so a bad WAV file fails quickly
        // without loading any weights.
        samples = readWavAs16kMono(*wavPath);
    } catch (const SpeechError& e) {
        return fail(e.what());
    }
    const Family family = familyOf(*modelPath);
    if (family == Family::whisper)
        return transcribeWhisper(*modelPath, precision, samples, json, whisper, prompt);
    // This test comes after the Whisper branch, so --translate and --prompt are refused only for
    // Cohere and Parakeet models.
    if (whisperOnly)
        return fail("--translate and --prompt need a Whisper model.");
    if (family == Family::cohere)
        return transcribeCohere(*modelPath, precision, samples, json, whisper.language);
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
    // Parakeet's JSON adds the token ids in the order the transcript holds them. Segments are
    // written in the same shape as Whisper's.
    out["tokens"] = nlohmann::json::array();
    for (const auto& token : transcript.tokens)
        out["tokens"].push_back(token.id);
    out["segments"] = nlohmann::json::array();
    for (const auto& segment : transcript.segments)
        out["segments"].push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
