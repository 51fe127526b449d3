#pragma once

#include <QString>

// Short named system sounds. play() returns at once; the sound plays on its own and may overlap
// other sounds, itself included. Main thread.
class SystemSounds {
public:
    virtual ~SystemSounds() = default;

    // The implementation this process uses (the desktop's sound theme), created on first use.
    static SystemSounds& standard();

    // False when there is no sound of that name; nothing plays then.
    virtual bool play(const QString& name, float volume) = 0;
    // Sets up, off the calling thread, what the first sound would otherwise set up while it is
    // asked for; returns at once. The launch calls it so that no take waits for it.
    virtual void prepare() {}
};
