#include "Speech/ModelConfigJson.h"

#include "Speech/SpeechError.h"

nlohmann::json parseModelConfig(const std::string& text) {
    nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object())
        throw SpeechError("The model's config.json is not readable JSON.");
    return config;
}
