/*
 * Turns a checkpoint's config.json into a CohereConfig. Each value is looked up along a list of
 * alternative key paths and must be a positive integer. It is then checked against what the
 * encoder and decoder can run, and anything missing or impossible throws SpeechError naming the
 * value. parse() does the work on text and read() hands it a file's whole text. modelType() only
 * looks at "model_type" and never throws, so a caller can tell the family apart before a full
 * parse.
 */
#include "Speech/CohereConfig.h"

#include "Speech/ModelConfigJson.h"
#include "Speech/SpeechError.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace {

// Where each value lives in config.json: the checkpoint's own keys first, then those of the
// generation library's converted configuration. Not yet confirmed against the published file:
// a correction changes this table only.
struct Key {
    const char* what;
    // Paths are tried in order, each a sequence of object keys from the root; the first path that
    // resolves in full wins, even if a later one also exists.
    std::vector<std::vector<const char*>> paths;
};
namespace keys {
const Key encoderWidth{"the encoder width", {{"encoder", "d_model"}, {"encoder_config", "hidden_size"}}};
const Key encoderLayers{"the encoder layer count",
                        {{"encoder", "n_layers"}, {"encoder_config", "num_hidden_layers"}}};
const Key encoderHeads{"the encoder head count",
                       {{"encoder", "n_heads"}, {"encoder_config", "num_attention_heads"}}};
// Two ways of giving one quantity: parse() takes the expansion factor when present and otherwise
// derives it from the feed-forward width.
const Key encoderExpansion{"the encoder feed-forward expansion", {{"encoder", "ff_expansion_factor"}}};
const Key encoderFeedForward{"the encoder feed-forward width", {{"encoder_config", "intermediate_size"}}};
const Key encoderKernel{"the encoder convolution kernel",
                        {{"encoder", "conv_kernel_size"}, {"encoder_config", "conv_kernel_size"}}};
const Key subsamplingChannels{
    "the subsampling channel count",
    {{"encoder", "subsampling_conv_channels"}, {"encoder_config", "subsampling_conv_channels"}}};
const Key subsamplingFactor{"the subsampling factor",
                            {{"encoder", "subsampling_factor"}, {"encoder_config", "subsampling_factor"}}};
const Key features{"the feature count", {{"encoder", "feat_in"}, {"encoder_config", "num_mel_bins"}}};
const Key decoderWidth{"the decoder width",
                       {{"transf_decoder", "config_dict", "hidden_size"}, {"hidden_size"}}};
const Key decoderLayers{"the decoder layer count",
                        {{"transf_decoder", "config_dict", "num_layers"}, {"num_hidden_layers"}}};
const Key decoderHeads{"the decoder head count",
                       {{"transf_decoder", "config_dict", "num_attention_heads"}, {"num_attention_heads"}}};
const Key decoderFeedForward{"the decoder feed-forward width",
                             {{"transf_decoder", "config_dict", "inner_size"}, {"intermediate_size"}}};
const Key decoderPositions{
    "the decoder's position count",
    {{"transf_decoder", "config_dict", "max_sequence_length"}, {"max_position_embeddings"}}};
const Key vocabulary{"the vocabulary size", {{"vocab_size"}, {"head", "num_classes"}}};
const Key decoderActivation{"the decoder activation",
                            {{"transf_decoder", "config_dict", "hidden_act"}, {"hidden_act"}}};
} // namespace keys

// Walks each path from the root; a step fails when the node is not an object or lacks the key, and
// then the next path is tried. The pointer returned points into `config` and is null when no path
// resolves.
const nlohmann::json* find(const nlohmann::json& config, const Key& key) {
    for (const auto& path : key.paths) {
        const nlohmann::json* at = &config;
        for (const char* step : path) {
            if (!at->is_object() || !at->contains(step)) {
                at = nullptr;
                break;
            }
            at = &(*at)[step];
        }
        if (at)
            return at;
    }
    return nullptr;
}

// The value must be a JSON integer from 1 to 2^24, so 4.0, zero, negatives and strings throw.
// `fallback` applies only when every path is absent; a present but impossible value still throws,
// and the default −1 makes a missing key throw.
int positive(const nlohmann::json& config, const Key& key, int fallback = -1) {
    const nlohmann::json* value = find(config, key);
    if (!value) {
        if (fallback > 0)
            return fallback;
        throw SpeechError(std::string("The model's config.json does not give ") + key.what + ".");
    }
    if (!value->is_number_integer() || value->get<long long>() <= 0 || value->get<long long>() > (1 << 24))
        throw SpeechError(std::string("The model's config.json gives an impossible value for ") + key.what +
                          ".");
    return value->get<int>();
}

// Only a failure to open is reported here; malformed text is left to the parser.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw SpeechError("The model folder has no readable config.json.");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

CohereConfig CohereConfig::parse(const std::string& json) {
    const nlohmann::json config = parseModelConfig(json);
    const auto type = config.find("model_type");
    // A missing or non-string "model_type" counts as another family.
    if (type == config.end() || !type->is_string() || type->get<std::string>() != modelTypeName)
        throw SpeechError("The model's config.json does not describe a Cohere Transcribe model.");

    CohereConfig c;
    ParakeetConfig& e = c.encoder;
    e.modelWidth = positive(config, keys::encoderWidth);
    e.layers = positive(config, keys::encoderLayers);
    e.heads = positive(config, keys::encoderHeads);
    // When ff_expansion_factor is absent, intermediate_size must be a whole multiple of the width:
    // 4096 over a width of 1024 gives 4, while 4000 throws.
    if (find(config, keys::encoderExpansion)) {
        e.feedForwardExpansion = positive(config, keys::encoderExpansion);
    } else {
        const int feedForward = positive(config, keys::encoderFeedForward);
        if (feedForward % e.modelWidth != 0)
            throw SpeechError(
                "The model's config.json gives an encoder feed-forward width this runtime cannot run.");
        e.feedForwardExpansion = feedForward / e.modelWidth;
    }
    e.convKernel = positive(config, keys::encoderKernel);
    e.subsamplingChannels = positive(config, keys::subsamplingChannels);
    // The factor and the feature count fall back to 8 and 128 when the file gives neither, and the
    // factor must then be exactly 8.
    e.subsamplingFactor = positive(config, keys::subsamplingFactor, 8);
    e.features = positive(config, keys::features, 128);
    e.useBias = true;
    // The encoder's input is not scaled by √width (unlike Parakeet's).
    e.xscaling = false;
    // The heads must divide the width evenly and the convolution kernel must be odd.
    if (e.modelWidth % e.heads != 0 || e.convKernel % 2 == 0 || e.subsamplingFactor != 8)
        throw SpeechError("The model's config.json describes an encoder this runtime cannot run.");

    c.decoderWidth = positive(config, keys::decoderWidth);
    c.decoderLayers = positive(config, keys::decoderLayers);
    c.decoderHeads = positive(config, keys::decoderHeads);
    c.decoderFeedForward = positive(config, keys::decoderFeedForward);
    c.decoderPositions = positive(config, keys::decoderPositions);
    c.vocabularySize = positive(config, keys::vocabulary);
    if (c.decoderWidth % c.decoderHeads != 0)
        throw SpeechError(
            "The model's config.json has a decoder width that its attention heads do not divide.");
    // An absent activation is accepted; any present value other than the JSON string "relu", a
    // non-string included, throws.
    if (const nlohmann::json* activation = find(config, keys::decoderActivation);
        activation && *activation != "relu")
        throw SpeechError("The model's config.json asks for a decoder activation other than ReLU.");
    return c;
}

CohereConfig CohereConfig::read(const std::filesystem::path& file) {
    return parse(readText(file));
}

// Yields an empty string for an unreadable file, text that is not JSON, or a missing or non-string
// "model_type". Only nlohmann's exceptions are caught.
std::string CohereConfig::modelType(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    try {
        const nlohmann::json config = nlohmann::json::parse(in);
        const auto type = config.find("model_type");
        return type != config.end() && type->is_string() ? type->get<std::string>() : std::string();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}
