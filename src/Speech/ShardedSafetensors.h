#pragma once

#include "Speech/TensorStore.h"

#include <filesystem>
#include <vector>

// A checkpoint in the model hub's layout: "model.safetensors", or the shards that
// "model.safetensors.index.json" names, read as one store of memory-mapped tensors.
class ShardedSafetensors {
public:
    // The weight files of `folder`. Throws SpeechError when there are none, the index is damaged
    // or it names a file outside the folder.
    static std::vector<std::filesystem::path> files(const std::filesystem::path& folder);

    // Every tensor of every weight file. Throws SpeechError for a damaged file or a tensor that
    // two shards both hold.
    static TensorStore read(const std::filesystem::path& folder);
};
