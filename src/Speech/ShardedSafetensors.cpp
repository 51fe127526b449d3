#include "Speech/ShardedSafetensors.h"

#include "Speech/Safetensors.h"
#include "Speech/SpeechError.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace fs = std::filesystem;

std::vector<fs::path> ShardedSafetensors::files(const fs::path& folder) {
    std::error_code error;
    if (fs::exists(folder / "model.safetensors", error))
        return {folder / "model.safetensors"};
    std::ifstream in(folder / "model.safetensors.index.json", std::ios::binary);
    if (!in)
        throw SpeechError("The model folder has no model.safetensors.");
    std::set<std::string> names;
    try {
        const nlohmann::json index = nlohmann::json::parse(in);
        for (const auto& [tensor, shard] : index.at("weight_map").items())
            names.insert(shard.get<std::string>());
    } catch (const nlohmann::json::exception&) {
        throw SpeechError("The model's model.safetensors.index.json is damaged.");
    }
    if (names.empty())
        throw SpeechError("The model's model.safetensors.index.json names no weight file.");
    std::vector<fs::path> files;
    for (const std::string& name : names) {
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            throw SpeechError("The model's model.safetensors.index.json names an unsafe file.");
        files.push_back(folder / name);
    }
    return files;
}

TensorStore ShardedSafetensors::read(const fs::path& folder) {
    std::vector<TensorStore> shards;
    for (const fs::path& file : files(folder))
        shards.push_back(readSafetensors(file));
    return shards.size() == 1 ? std::move(shards.front()) : TensorStore::join(std::move(shards));
}
