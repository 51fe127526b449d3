#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>

// How the checkpoints the hub publishes in safetensors form lie in a folder, shared by the
// downloader (which files to fetch) and the install tests (which files must be there).
// Existence tests only, except that a sharded checkpoint's small index is read to name its shards.
namespace ModelFiles {

// Whether a name may be one folder or file name under the models folder: not empty, no slash or
// backslash, no "..", not beginning with ".".
bool isSafeName(const QString& name);

// "model.safetensors", or "model.safetensors.index.json" with every shard it names.
bool hasSafetensorsWeights(const std::filesystem::path& folder);

// Whether a file directly in a model folder of the hub belongs to what we fetch: the
// configuration and tokenizer files (".json", ".txt", ".model") and the safetensors
// checkpoint, single or in standard shards ("model-00001-of-00002.safetensors"). Other weight
// formats the repositories also carry are left on the hub.
bool isWantedCheckpointFile(const QString& fileName);

} // namespace ModelFiles

namespace ModelFiles {
// A Whisper checkpoint folder: "config.json", "tokenizer.json" and the safetensors weights.
bool isCompleteWhisperFolder(const std::filesystem::path& folder);
} // namespace ModelFiles
