#include "Platform/ModelFiles.h"

#include <QRegularExpression>
#include <fstream>
#include <nlohmann/json.hpp>

namespace ModelFiles {

bool isSafeName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QLatin1String("..")) && !name.startsWith(QLatin1Char('.'));
}

bool hasSafetensorsWeights(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::exists(folder / "model.safetensors", error))
        return true;
    const std::filesystem::path index = folder / "model.safetensors.index.json";
    std::ifstream in(index, std::ios::binary);
    if (!in)
        return false;
    try {
        const nlohmann::json parsed = nlohmann::json::parse(in);
        const nlohmann::json& weightMap = parsed.at("weight_map");
        if (!weightMap.is_object() || weightMap.empty())
            return false;
        for (const auto& [tensor, shard] : weightMap.items()) {
            const QString name = QString::fromStdString(shard.get<std::string>());
            if (!isSafeName(name) || !std::filesystem::exists(folder / name.toStdString(), error))
                return false;
        }
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool isWantedCheckpointFile(const QString& fileName) {
    static const QRegularExpression shard(QStringLiteral(R"(^model-\d{5}-of-\d{5}\.safetensors$)"));
    if (fileName == QLatin1String("model.safetensors") || shard.match(fileName).hasMatch())
        return true;
    return fileName.endsWith(QLatin1String(".json")) || fileName.endsWith(QLatin1String(".txt")) ||
           fileName.endsWith(QLatin1String(".model"));
}

} // namespace ModelFiles

namespace ModelFiles {

bool isCompleteWhisperFolder(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / "config.json", error) &&
           std::filesystem::exists(folder / "tokenizer.json", error) && hasSafetensorsWeights(folder);
}

} // namespace ModelFiles
