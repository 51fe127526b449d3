#include "Speech/WhisperConfig.h"

#include "Speech/ModelConfigJson.h"
#include "Speech/SpeechError.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

int positive(const nlohmann::json& config, const char* key, int fallback = -1) {
    const auto found = config.find(key);
    if (found == config.end()) {
        if (fallback > 0)
            return fallback;
        throw SpeechError(std::string("The model's config.json has no ") + key + ".");
    }
    if (!found->is_number_integer() || found->get<long long>() <= 0 || found->get<long long>() > (1 << 24))
        throw SpeechError(std::string("The model's config.json has an impossible ") + key + ".");
    return found->get<int>();
}

} // namespace

WhisperConfig WhisperConfig::parse(const std::string& json) {
    const nlohmann::json config = parseModelConfig(json);
    if (const auto type = config.find("model_type"); type != config.end() && *type != "whisper")
        throw SpeechError("The model's config.json does not describe a Whisper model.");
    WhisperConfig c;
    c.vocabSize = positive(config, "vocab_size");
    c.mels = positive(config, "num_mel_bins", 80);
    c.width = positive(config, "d_model");
    c.encoderLayers = positive(config, "encoder_layers");
    c.encoderHeads = positive(config, "encoder_attention_heads");
    c.encoderFeedForward = positive(config, "encoder_ffn_dim");
    c.decoderLayers = positive(config, "decoder_layers");
    c.decoderHeads = positive(config, "decoder_attention_heads");
    c.decoderFeedForward = positive(config, "decoder_ffn_dim");
    c.sourcePositions = positive(config, "max_source_positions", 1500);
    c.targetPositions = positive(config, "max_target_positions", 448);
    if (c.width % c.encoderHeads != 0 || c.width % c.decoderHeads != 0)
        throw SpeechError("The model's config.json has a width that its attention heads do not divide.");
    if (c.sourcePositions != 1500)
        throw SpeechError("The model's config.json has an encoder that does not take 30 s windows.");
    if (const auto activation = config.find("activation_function");
        activation != config.end() && *activation != "gelu")
        throw SpeechError("The model's config.json asks for an activation other than GELU.");
    return c;
}

WhisperConfig WhisperConfig::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw SpeechError("The model folder has no readable config.json.");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}
