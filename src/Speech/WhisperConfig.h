#pragma once

#include <filesystem>
#include <string>

// The dimensions of a Whisper checkpoint, as the hub's "config.json" gives them.
struct WhisperConfig {
    int vocabSize = 0;
    int mels = 80;
    int width = 0; // d_model
    int encoderLayers = 0;
    int encoderHeads = 0;
    int encoderFeedForward = 0;
    int decoderLayers = 0;
    int decoderHeads = 0;
    int decoderFeedForward = 0;
    int sourcePositions = 1500; // encoder positions: 30 s at 50 per second
    int targetPositions = 448;  // the decoder's context

    // Throws SpeechError naming what is missing or impossible.
    static WhisperConfig parse(const std::string& json);
    static WhisperConfig read(const std::filesystem::path& file);
};
