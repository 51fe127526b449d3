#pragma once

#include "Persistence/Replacement.h"

#include <QList>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

// The settings record, "settings/settings.json": the user's order of modes, the dictionary and
// the custom vocabulary. A value: copies are independent.
struct AppSettingsFile {
    QStringList favoriteModelIDs;
    QStringList modeKeys{QStringLiteral("default"), QStringLiteral("cleanup")};
    QList<Replacement> replacements;
    QStringList vocabulary;

    // All four keys are required with arrays of the right element type; one bad element rejects
    // the whole record (throws JsonRecord::DecodeError).
    static AppSettingsFile fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    bool operator==(const AppSettingsFile&) const = default;
};
