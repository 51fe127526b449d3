/*
 * Checks a Kokoro phoneme folder before a voice loads: its manifest must parse to an object naming
 * "en-us" and "espeak-ng", and both manifest failures carry the same code; then the phonemizer's
 * own probe decides.
 */
#include "Platform/KokoroRuntime.h"

#include "Speech/KokoroPhonemizer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

constexpr int phonemeSettingsCode = 29;

// True only when the key exists and holds a string equal to value; a missing key, or a number
// under it, counts as false.
bool holds(const nlohmann::json& manifest, const char* key, const char* value) {
    const auto found = manifest.find(key);
    return found != manifest.end() && found->is_string() && found->get<std::string>() == value;
}

} // namespace

Result<void> KokoroRuntime::checkPhonemes(const std::filesystem::path& phonemeFolder) {
    std::ifstream file(phonemeFolder / "manifest.json");
    std::stringstream text;
    text << file.rdbuf();
    // Parsing with exceptions off yields a discarded value on bad or empty text, so a missing file
    // and broken JSON both reach the first error.
    const nlohmann::json manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (!file.is_open() || !manifest.is_object())
        return CorvalenError{phonemeSettingsCode,
                             "The voice’s phoneme settings are missing — install Kokoro again under Models."};
    if (!holds(manifest, "language", "en-us") || !holds(manifest, "phonemizer", "espeak-ng"))
        return CorvalenError{phonemeSettingsCode, "The voice’s phoneme settings are for another phonemizer — "
                                                  "install Kokoro again under Models."};
    // The data may have gone since the voice was installed; espeak-ng would then say nothing.
    return KokoroPhonemizer::probe();
}
