#pragma once

#include "Platform/OutputVolume.h"

// Sink volumes through libpulse, on the server's "percent" scale (PA_VOLUME_NORM is 1).
class PulseOutputVolume final : public OutputVolume {
public:
    std::optional<QString> defaultOutput() override;
    std::optional<float> volume(const QString& output) override;
    int setVolume(const QString& output, float volume) override;
};
