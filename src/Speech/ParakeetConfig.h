#pragma once

#include <string>
#include <vector>

// What the model's YAML configuration fixes about the network, read once at load.
struct ParakeetConfig {
    // Front end
    int sampleRate = 16000;
    int features = 128;
    int fftSize = 512;
    int windowLength = 400;
    int hopLength = 160;
    float preemphasis = 0.97f;

    // FastConformer encoder
    int layers = 0;
    int modelWidth = 0;
    int heads = 0;
    int feedForwardExpansion = 4;
    int subsamplingChannels = 0;
    int subsamplingFactor = 8;
    int convKernel = 9;
    bool useBias = true;
    bool xscaling = true;

    // TDT decoder
    int vocabularySize = 0;
    int predictionHidden = 0;
    int predictionLayers = 0;
    int jointHidden = 0;
    std::vector<int> durations;
    int maxSymbolsPerFrame = 10;

    // The tokenizer's file name inside the archive ("nemo:" prefix removed), or empty.
    std::string tokenizerFile;

    // Seconds of audio per encoder frame.
    double frameSeconds() const { return double(hopLength) * subsamplingFactor / sampleRate; }

    // Throws SpeechError naming the key when the text is not YAML, a key is missing or the
    // configuration describes a network this runtime does not implement.
    static ParakeetConfig fromYaml(const std::string& text);
};
