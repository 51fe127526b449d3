#pragma once

#include "Speech/ParakeetConfig.h"

#include <filesystem>
#include <string>

// What a Cohere Transcribe checkpoint's "config.json" fixes about the network: the FastConformer
// encoder (as a ParakeetConfig the shared Encoder reads) and the Transformer decoder.
struct CohereConfig {
    // Front end and encoder; the front end's settings are the engine's, not the file's.
    ParakeetConfig encoder;

    int decoderWidth = 0;
    int decoderLayers = 0;
    int decoderHeads = 0;
    int decoderFeedForward = 0;
    int decoderPositions = 0; // rows of the stored position table: the most tokens a pass holds
    int vocabularySize = 0;

    // Throws SpeechError naming what is missing or impossible, or when "model_type" names
    // another family.
    static CohereConfig parse(const std::string& json);
    static CohereConfig read(const std::filesystem::path& file);

    // "model_type" of a config.json, or empty when the text has none or is not JSON.
    static std::string modelType(const std::filesystem::path& file);
    static constexpr const char* modelTypeName = "cohere_asr";
};
