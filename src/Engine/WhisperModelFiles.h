#pragma once

#include <QString>
#include <filesystem>

// Where a Whisper model of a hub repository lives and whether it is complete. Any thread.
namespace WhisperModelFiles {

// downloadBase/"models"/<owner>/<name>/<variant>; every piece that is not a safe folder name
// becomes "_".
std::filesystem::path folder(const std::filesystem::path& downloadBase, const QString& repo,
                             const QString& variant);

// "config.json", "tokenizer.json" and "model.safetensors" (or its index with every shard).
bool isComplete(const std::filesystem::path& folder);

} // namespace WhisperModelFiles
