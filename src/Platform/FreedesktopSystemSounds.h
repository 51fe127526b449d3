#pragma once

#include "Platform/SystemSounds.h"

#include <QStringList>
#include <memory>

// Plays sounds of the freedesktop sound theme ("freedesktop" under $XDG_DATA_HOME/sounds and each
// $XDG_DATA_DIRS/sounds) with Qt Multimedia. The names are the system's own sound names, each
// mapped to one of the theme's event sounds.
//
// The players live on a thread of their own: the media backend's first start takes most of a
// second (more with a fresh cache folder) and every new player still tens of milliseconds, which
// the main thread must not spend while a take starts. play() only finds the file and hands it
// over. The thread starts at the first prepare() or play() and ends when the application object
// goes, or with this object. Main thread.
class FreedesktopSystemSounds final : public SystemSounds {
public:
    FreedesktopSystemSounds();
    ~FreedesktopSystemSounds() override;

    bool play(const QString& name, float volume) override;
    void prepare() override;

    // The theme file that plays for a sound name; empty when the name is unknown or the theme lacks
    // the file.
    static QString fileFor(const QString& name);
    // The folders searched, in order.
    static QStringList themeFolders();

private:
    struct Player;
    Player& player();

    std::unique_ptr<Player> m_player;
};
