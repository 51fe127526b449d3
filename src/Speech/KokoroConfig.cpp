/*
 * Parses the voice model's JSON configuration text into a KokoroConfig, and turns each missing or
 * out-of-range value into a SpeechError. The anonymous helpers each read one thing: a positive
 * integer, an object section, or a list of positive integers. parse applies them first to the top
 * level, then to the plbert and istftnet sections, then to the vocab map. After each group it
 * cross-checks the fields against each other. Nothing partial is returned, because the first
 * failed check throws.
 */
#include "Speech/KokoroConfig.h"

#include "Speech/SpeechError.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Returns the integer under key, which must lie in 1..2^20 (1048576). A missing key yields the
// fallback only when the fallback is positive, so the default of -1 makes the key required. For
// example, positive(albert, "embedding_size", 128) gives 128 when the key is absent. A key that is
// present but not an integer still throws, even when a fallback is given.
int positive(const json& object, const char* key, int fallback = -1) {
    const auto found = object.find(key);
    if (found == object.end()) {
        if (fallback > 0)
            return fallback;
        throw SpeechError(std::string("The voice's config.json has no ") + key + ".");
    }
    // The range is tested on long long before the narrowing get<int>, so a value such as
    // 5000000000 is rejected rather than wrapped.
    if (!found->is_number_integer() || found->get<long long>() <= 0 || found->get<long long>() > (1 << 20))
        throw SpeechError(std::string("The voice's config.json has an impossible ") + key + ".");
    return found->get<int>();
}

// The returned reference points into object, so it is valid only while the parsed document lives.
const json& section(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object())
        throw SpeechError(std::string("The voice's config.json has no ") + key + " section.");
    return *found;
}

// Each item must be an integer in 1..4096, and a list that is not an array or is empty throws.
// This rule serves both the flat lists and each row of the dilation table.
std::vector<int> positiveList(const json& list, const char* key) {
    if (!list.is_array() || list.empty())
        throw SpeechError(std::string("The voice's config.json has an impossible ") + key + ".");
    std::vector<int> values;
    for (const auto& item : list) {
        if (!item.is_number_integer() || item.get<long long>() <= 0 || item.get<long long>() > 4096)
            throw SpeechError(std::string("The voice's config.json has an impossible ") + key + ".");
        values.push_back(item.get<int>());
    }
    return values;
}

// Like positive with no fallback: the key is required, and its value is then checked by
// positiveList.
std::vector<int> positives(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        throw SpeechError(std::string("The voice's config.json has no ") + key + ".");
    return positiveList(*found, key);
}

} // namespace

KokoroConfig KokoroConfig::parse(const std::string& text) {
    json config;
    try {
        // Malformed text throws a nlohmann exception, which is rewrapped so that callers see only
        // SpeechError.
        config = json::parse(text);
    } catch (const json::exception&) {
        throw SpeechError("The voice's config.json is not readable JSON.");
    }
    // Valid JSON that is not an object, such as a bare array, gets the same message as unreadable
    // text.
    if (!config.is_object())
        throw SpeechError("The voice's config.json is not readable JSON.");
    KokoroConfig c;
    c.tokens = positive(config, "n_token");
    c.hidden = positive(config, "hidden_dim");
    c.style = positive(config, "style_dim");
    c.layers = positive(config, "n_layer");
    c.maxDuration = positive(config, "max_dur");
    c.textKernel = positive(config, "text_encoder_kernel_size");
    // hidden_dim must be even and the text kernel odd. For example, 512 with kernel 5 passes,
    // while 512 with kernel 4 throws.
    if (c.hidden % 2 || c.textKernel % 2 == 0)
        throw SpeechError("The voice's config.json has an impossible hidden_dim or kernel size.");

    const json& albert = section(config, "plbert");
    c.albertWidth = positive(albert, "hidden_size");
    c.albertHeads = positive(albert, "num_attention_heads");
    c.albertFeedForward = positive(albert, "intermediate_size");
    c.albertLayers = positive(albert, "num_hidden_layers");
    c.albertEmbedding = positive(albert, "embedding_size", 128);
    c.albertPositions = positive(albert, "max_position_embeddings");
    // The width must split evenly across heads: 768 with 12 heads gives 64 each, but 768 with 10
    // heads throws.
    if (c.albertWidth % c.albertHeads || c.albertPositions < 3)
        throw SpeechError("The voice's config.json has an impossible plbert section.");
    // hidden_act is optional. When it is absent or "gelu_new", albertTanhGelu stays true. "gelu"
    // clears it, and any other value, including a non-string, throws.
    if (const auto act = albert.find("hidden_act"); act != albert.end()) {
        if (*act == "gelu")
            c.albertTanhGelu = false;
        else if (*act != "gelu_new")
            throw SpeechError("The voice's config.json names an unsupported activation.");
    }

    const json& net = section(config, "istftnet");
    c.upsampleRates = positives(net, "upsample_rates");
    c.upsampleKernels = positives(net, "upsample_kernel_sizes");
    c.upsampleChannels = positive(net, "upsample_initial_channel");
    c.resblockKernels = positives(net, "resblock_kernel_sizes");
    c.fftSize = positive(net, "gen_istft_n_fft");
    c.hopSize = positive(net, "gen_istft_hop_size");
    const auto dilations = net.find("resblock_dilation_sizes");
    // There must be exactly one dilation row per resblock kernel, and each row is checked as its
    // own positive list.
    if (dilations == net.end() || !dilations->is_array() || dilations->size() != c.resblockKernels.size())
        throw SpeechError("The voice's config.json has no resblock_dilation_sizes.");
    for (const auto& row : *dilations)
        c.resblockDilations.push_back(positiveList(row, "resblock_dilation_sizes"));
    // The decoder halves the channels at each upsampling stage, so the initial channels shifted
    // right by the stage count must stay nonzero. For example, 512 with 2 stages leaves 128, while
    // 2 with 2 stages leaves 0 and throws.
    if (c.upsampleRates.size() != c.upsampleKernels.size() || c.fftSize % 2 ||
        c.upsampleChannels >> c.upsampleRates.size() == 0)
        throw SpeechError("The voice's config.json has an impossible istftnet section.");
    // The decoder pads each transposed convolution by (kernel − rate) / 2, which must be a whole,
    // non-negative number. For example, kernel 20 with rate 10 pads by 5, while kernel 15 with
    // rate 10 throws.
    for (std::size_t i = 0; i < c.upsampleRates.size(); ++i) {
        if ((c.upsampleKernels[i] - c.upsampleRates[i]) % 2 || c.upsampleKernels[i] < c.upsampleRates[i])
            throw SpeechError("The voice's config.json has an impossible istftnet section.");
    }

    const auto vocab = config.find("vocab");
    if (vocab == config.end() || !vocab->is_object() || vocab->empty())
        throw SpeechError("The voice's config.json has no vocab.");
    for (const auto& [symbol, id] : vocab->items()) {
        // Ids must lie in 1..tokens − 1, so id 0 is never assigned to a symbol and every id
        // indexes within n_token.
        if (!id.is_number_integer() || id.get<long long>() <= 0 || id.get<long long>() >= c.tokens)
            throw SpeechError("The voice's config.json has an impossible vocab entry.");
        c.vocabulary.emplace(symbol, id.get<int>());
    }
    return c;
}
