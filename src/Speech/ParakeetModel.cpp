#include "Speech/ParakeetModel.h"

#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"
#include "Speech/MappedFile.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/Safetensors.h"
#include "Speech/SpeechError.h"
#include "Speech/TarArchive.h"
#include "Speech/TdtDecoder.h"
#include "Speech/TensorStore.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/Tokenizer.h"
#include "Speech/TorchCheckpoint.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using Members = std::map<std::string, std::span<const std::byte>>;

std::string asText(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError("The model file " + path.string() + " could not be read.");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::span<const std::byte>* member(const Members& members, const std::string& name) {
    for (const auto& [path, data] : members) {
        const auto slash = path.rfind('/');
        if ((slash == std::string::npos ? path : path.substr(slash + 1)) == name)
            return &data;
    }
    return nullptr;
}

std::optional<fs::path> onlyFileWithExtension(const fs::path& folder, const std::string& extension) {
    std::optional<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            if (found)
                throw SpeechError("The model folder " + folder.string() + " holds more than one " +
                                  extension + " file.");
            found = entry.path();
        }
    }
    return found;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

ParakeetModel::ParakeetModel() = default;
ParakeetModel::~ParakeetModel() = default;

Result<std::shared_ptr<const ParakeetModel>> ParakeetModel::load(const fs::path& path) {
    return load(path, WeightPrecision::automatic);
}

WeightPrecision ParakeetModel::precision() const {
    return m_encoder->precision();
}

Result<std::shared_ptr<const ParakeetModel>> ParakeetModel::load(const fs::path& path,
                                                                 WeightPrecision precision) {
    ThreadPolicy::applyToThisThread();
    try {
        std::shared_ptr<ParakeetModel> model(new ParakeetModel());
        std::string tokenizerBytes;
        fs::path source = path;
        std::error_code error;
        if (fs::is_directory(path, error)) {
            if (auto nemo = onlyFileWithExtension(path, ".nemo"))
                source = *nemo;
        } else if (!fs::exists(path, error)) {
            throw SpeechError("The model " + path.string() + " does not exist.");
        }

        if (fs::is_directory(source, error)) {
            const fs::path configPath = source / "model_config.yaml";
            model->m_config =
                std::make_unique<ParakeetConfig>(ParakeetConfig::fromYaml(readFile(configPath)));
            const auto weights = onlyFileWithExtension(source, ".safetensors");
            if (!weights)
                throw SpeechError("The model folder " + source.string() + " has no weights (.safetensors).");
            model->m_tensors = std::make_unique<TensorStore>(readSafetensors(*weights));
            tokenizerBytes = readFile(source / "tokenizer.model");
        } else {
            auto file = MappedFile::open(source);
            const Members members = readTarMembers(file->bytes());
            const auto* config = member(members, "model_config.yaml");
            const auto* weights = member(members, "model_weights.ckpt");
            if (!config || !weights)
                throw SpeechError("The model archive " + source.filename().string() +
                                  " lacks its configuration or its weights.");
            model->m_config = std::make_unique<ParakeetConfig>(ParakeetConfig::fromYaml(asText(*config)));
            const std::string& tokenizerName = model->m_config->tokenizerFile;
            const auto* tokenizer = tokenizerName.empty() ? nullptr : member(members, tokenizerName);
            if (!tokenizer)
                tokenizer = member(members, "tokenizer.model");
            if (!tokenizer)
                throw SpeechError("The model archive " + source.filename().string() +
                                  " lacks its tokenizer.");
            tokenizerBytes = asText(*tokenizer);
            model->m_tensors = std::make_unique<TensorStore>(file, readTorchCheckpoint(*weights));
        }

        const ParakeetConfig& config = *model->m_config;
        model->m_tokenizer = std::make_unique<Tokenizer>(tokenizerBytes);
        if (model->m_tokenizer->size() != config.vocabularySize) {
            throw SpeechError("The model's tokenizer has " + std::to_string(model->m_tokenizer->size()) +
                              " pieces where the decoder has " + std::to_string(config.vocabularySize) + ".");
        }
        TensorStore& tensors = *model->m_tensors;
        const std::int64_t bins = config.fftSize / 2 + 1;
        std::span<const float> filterbank, window;
        if (tensors.contains("preprocessor.featurizer.fb"))
            filterbank = tensors.floats("preprocessor.featurizer.fb", {1, config.features, bins});
        if (tensors.contains("preprocessor.featurizer.window"))
            window = tensors.floats("preprocessor.featurizer.window", {config.windowLength});
        model->m_frontEnd = std::make_unique<FrontEnd>(config, filterbank, window);
        model->m_encoder = std::make_unique<Encoder>(config, tensors, precision);
        model->m_decoder = std::make_unique<TdtDecoder>(config, tensors);
        return std::shared_ptr<const ParakeetModel>(std::move(model));
    } catch (const SpeechError& e) {
        return CorvalenError{unreadableModelCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{unreadableModelCode, "There is not enough memory to load the speech model."};
    }
}

Transcript ParakeetModel::transcribe(std::span<const float> samples, std::string_view,
                                     StageTimings* timings) const {
    ThreadPolicy::applyToThisThreadNow();
    Transcript transcript;
    if (samples.empty())
        return transcript;
    StageTimings local;
    auto start = std::chrono::steady_clock::now();
    const Matrix features = m_frontEnd->features(samples);
    local.features = secondsSince(start);
    if (features.cols == 0) // shorter than one hop: no valid frame, nothing said
        return transcript;

    start = std::chrono::steady_clock::now();
    Matrix subsampled = m_encoder->subsample(features);
    local.subsampling = secondsSince(start);

    start = std::chrono::steady_clock::now();
    const Matrix encoded = m_encoder->layers(std::move(subsampled));
    local.encoder = secondsSince(start);

    start = std::chrono::steady_clock::now();
    transcript.tokens = m_decoder->decode(encoded);
    local.decoding = secondsSince(start);

    std::vector<int> ids;
    for (const auto& token : transcript.tokens)
        ids.push_back(token.id);
    transcript.text = m_tokenizer->decode(ids);
    transcript.segments = segments(transcript.tokens);
    if (timings)
        *timings = local;
    return transcript;
}

std::vector<SpeechSegment> ParakeetModel::segments(std::span<const TimedToken> tokens) const {
    std::vector<SpeechSegment> out;
    const double frame = m_config->frameSeconds();
    std::size_t first = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string piece = m_tokenizer->piece(tokens[i].id);
        const bool last = i + 1 == tokens.size();
        // A sentence ends at a piece ending in . ? or ! when the next piece starts a new word.
        const bool sentenceEnd = !piece.empty() &&
                                 (piece.back() == '.' || piece.back() == '?' || piece.back() == '!') &&
                                 (last || m_tokenizer->piece(tokens[i + 1].id).starts_with("\xe2\x96\x81"));
        if (!sentenceEnd && !last)
            continue;
        std::vector<int> ids;
        for (std::size_t j = first; j <= i; ++j)
            ids.push_back(tokens[j].id);
        SpeechSegment segment;
        segment.start = tokens[first].frame * frame;
        segment.end = (tokens[i].frame + tokens[i].duration) * frame;
        segment.text = m_tokenizer->decode(ids);
        if (!segment.text.empty())
            out.push_back(std::move(segment));
        first = i + 1;
    }
    return out;
}
