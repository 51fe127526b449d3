#pragma once

#include <QString>
#include <nlohmann/json_fwd.hpp>

// One dictionary rewrite: what the recogniser writes (original) and what is typed instead (with).
struct Replacement {
    QString id; // a UUID in its 36-character text form
    QString original;
    QString with;

    // A new entry with a fresh id.
    static Replacement make(const QString& original, const QString& with);

    static Replacement fromJson(const nlohmann::json& json); // throws JsonRecord::DecodeError
    nlohmann::json toJson() const;

    bool operator==(const Replacement&) const = default;
};
