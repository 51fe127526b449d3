#pragma once

#include <QString>
#include <optional>

// What a catalogue row is for. The raw value is the row's JSON form.
enum class ModelKind { voice, language, speech };

inline QString rawValue(ModelKind kind) {
    switch (kind) {
    case ModelKind::voice:
        return QStringLiteral("voice");
    case ModelKind::language:
        return QStringLiteral("language");
    case ModelKind::speech:
        return QStringLiteral("speech");
    }
    return QStringLiteral("voice");
}

inline std::optional<ModelKind> modelKindFromRaw(const QString& raw) {
    if (raw == QLatin1String("voice"))
        return ModelKind::voice;
    if (raw == QLatin1String("language"))
        return ModelKind::language;
    if (raw == QLatin1String("speech"))
        return ModelKind::speech;
    return std::nullopt;
}
