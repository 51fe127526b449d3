#pragma once

#include <QList>
#include <QString>
#include <optional>

// The user's choice between following the desktop's light or dark setting and forcing one,
// stored as the preference "appearance". A value; identified by its raw value.
class AppAppearance {
public:
    enum Value { system, light, dark };

    constexpr AppAppearance(Value value) : m_value(value) {}

    // The case with exactly this raw value (case-sensitive), or nothing.
    static std::optional<AppAppearance> fromRawValue(const QString& raw);
    static QList<AppAppearance> allCases() { return {system, light, dark}; }

    // Read from the preference at the moment of the call; absent or any unknown value is system.
    static AppAppearance current();

    QString rawValue() const;
    Value value() const { return m_value; }

    bool operator==(const AppAppearance&) const = default;

private:
    Value m_value;
};
