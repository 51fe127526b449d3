#pragma once

#include <QString>
#include <vector>

// A named set of the four sounds that mark a take's steps; each sound is a system sound name.
struct SoundSet {
    QString id; // the value of the preference "soundSet"
    QString name;
    QString start;
    QString stop;
    QString success;
    QString error;

    bool operator==(const SoundSet&) const = default;

    // The built-in sets, in the order Settings lists them.
    static const std::vector<SoundSet>& all();
    // The set with exactly this id, else "classic".
    static const SoundSet& named(const QString& id);
};
