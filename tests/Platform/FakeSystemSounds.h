#pragma once

#include "Platform/SystemSounds.h"

#include <QStringList>
#include <vector>

// Records what would play; knows every name unless told otherwise.
class FakeSystemSounds final : public SystemSounds {
public:
    struct Played {
        QString name;
        float volume;
    };
    std::vector<Played> played;
    QStringList unknown;

    bool play(const QString& name, float volume) override {
        if (unknown.contains(name))
            return false;
        played.push_back({name, volume});
        return true;
    }

    QStringList names() const {
        QStringList out;
        for (const Played& p : played)
            out << p.name;
        return out;
    }
};
