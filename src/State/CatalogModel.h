#pragma once

#include "State/ModelKind.h"
#include "State/ModelRef.h"
#include "State/ParakeetVersion.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// One row of the model catalogue: a built-in model, a retired one, or one the user added (only
// those are written to "custom-models.json"). A plain value, equal member by member.
struct CatalogModel {
    QString id;
    ModelKind kind = ModelKind::voice;
    QString displayName;
    QString detail;
    qint64 sizeMB = 0; // megabytes of 1,000,000 bytes; 0 until measured
    int speed = 0;     // 1...10, 0 = unrated
    int accuracy = 0;  // 1...10, 0 = unrated
    QString repo;
    std::optional<QString> variant;
    std::optional<QString> localPath;
    bool isCustom = false;
    std::optional<QString> engineType;
    std::optional<QString> blurb;

    // The model an engine loads for this row; none for the read-aloud voice.
    std::optional<ModelRef> ref() const;
    std::optional<ParakeetVersion> parakeetVersion() const;

    // Strict: every always-present member must be there with its type; throws
    // JsonRecord::DecodeError otherwise.
    static CatalogModel fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;

    bool operator==(const CatalogModel&) const = default;
};

// The repository our Whisper rows name. Its variant folders map to the hub's own Whisper
// checkpoints (see the Whisper downloader), so its listing needs no network.
inline constexpr char defaultModelRepository[] = "openai/whisper";
// The hub's host in addresses users paste.
inline constexpr char hubHostName[] = "huggingface.co";

// Turns what a user typed or pasted as a hub repository (an id or a web address) into "owner/name".
QString normalizeHFRepo(const QString& text);
// Whether a name may be used as one folder name under the models folder.
bool isSafePathComponent(const QString& name);

// The rows that ship with the application.
namespace BuiltinModels {
std::vector<CatalogModel> voiceModels();
std::vector<CatalogModel> speechModels();
// Retired Whisper rows, listed only while their files are complete on disk: "tiny", "base".
std::vector<CatalogModel> retiredVoiceModels();
} // namespace BuiltinModels

// The whole "custom-models.json": a list of rows; nothing when any row fails.
std::optional<std::vector<CatalogModel>> decodeCatalogModels(QByteArrayView bytes);
