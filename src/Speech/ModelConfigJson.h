#pragma once

#include <nlohmann/json.hpp>
#include <string>

// A model folder's config.json as a JSON object, or the SpeechError every model family gives for
// a file that is not one.
nlohmann::json parseModelConfig(const std::string& text);
