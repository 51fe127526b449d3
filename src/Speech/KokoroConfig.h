#pragma once

#include <map>
#include <string>
#include <vector>

// The dimensions of a Kokoro voice model, as its "config.json" gives them.
struct KokoroConfig {
    int tokens = 0;      // n_token: the phoneme vocabulary's size
    int hidden = 0;      // hidden_dim: text encoder and prosody predictor width
    int style = 0;       // style_dim: each half of a voice row
    int layers = 0;      // n_layer: the text encoder's convolutions, the duration encoder's LSTMs
    int maxDuration = 0; // max_dur: the duration head's outputs
    int textKernel = 0;  // text_encoder_kernel_size

    // plbert: the ALBERT phoneme encoder.
    int albertWidth = 0;
    int albertHeads = 0;
    int albertFeedForward = 0;
    int albertLayers = 0;
    int albertEmbedding = 128;
    int albertPositions = 0;
    bool albertTanhGelu = true; // "gelu_new" (the tanh approximation), ALBERT's default, or "gelu"

    // istftnet: the decoder's generator.
    std::vector<int> upsampleRates;
    std::vector<int> upsampleKernels;
    int upsampleChannels = 0;
    std::vector<int> resblockKernels;
    std::vector<std::vector<int>> resblockDilations;
    int fftSize = 0;
    int hopSize = 0;

    std::map<std::string, int> vocabulary;

    // Throws SpeechError naming what is missing or impossible.
    static KokoroConfig parse(const std::string& json);
};
