#pragma once

#include <QString>

// The two published versions of Parakeet TDT 0.6B; v2 knows English only.
enum class ParakeetVersion { v2, v3 };

inline QString rawValue(ParakeetVersion version) {
    return version == ParakeetVersion::v2 ? QStringLiteral("v2") : QStringLiteral("v3");
}
