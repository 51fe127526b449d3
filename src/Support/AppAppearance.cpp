#include "Support/AppAppearance.h"

#include "Support/PreferenceKeys.h"

std::optional<AppAppearance> AppAppearance::fromRawValue(const QString& raw) {
    for (const AppAppearance appearance : allCases())
        if (appearance.rawValue() == raw)
            return appearance;
    return std::nullopt;
}

AppAppearance AppAppearance::current() {
    const std::optional<AppAppearance> stored = fromRawValue(PreferenceKeys::appearance());
    return stored.value_or(system);
}

QString AppAppearance::rawValue() const {
    switch (m_value) {
    case light:
        return QStringLiteral("light");
    case dark:
        return QStringLiteral("dark");
    case system:
        break;
    }
    return QStringLiteral("system");
}
