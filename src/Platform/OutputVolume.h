#pragma once

#include <QString>
#include <optional>

// The volume of the sound server's outputs, 0 to 1 on the scale the desktop's volume control shows
// (1 is the output's nominal full volume). Any thread.
class OutputVolume {
public:
    virtual ~OutputVolume() = default;

    // The implementation this process uses (the PulseAudio client), created on first use.
    static OutputVolume& standard();

    virtual std::optional<QString> defaultOutput() = 0;
    // None when the output is gone or cannot be read.
    virtual std::optional<float> volume(const QString& output) = 0;
    // 0 on success, else a negative error code. Keeps the balance between channels.
    virtual int setVolume(const QString& output, float volume) = 0;
};
