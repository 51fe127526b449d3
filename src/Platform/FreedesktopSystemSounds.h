#pragma once

#include "Platform/SystemSounds.h"

#include <QStringList>

// Plays sounds of the freedesktop sound theme ("freedesktop" under $XDG_DATA_HOME/sounds and each
// $XDG_DATA_DIRS/sounds) with Qt Multimedia. The names are the system's own sound names, each
// mapped to one of the theme's event sounds.
class FreedesktopSystemSounds final : public SystemSounds {
public:
    bool play(const QString& name, float volume) override;

    // The theme file that plays for a sound name; empty when the name is unknown or the theme lacks
    // the file.
    static QString fileFor(const QString& name);
    // The folders searched, in order.
    static QStringList themeFolders();
};
