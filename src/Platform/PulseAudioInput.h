#pragma once

#include "Platform/AudioInput.h"

// The sound server's sources through libpulse. A source change event reaches sourcesChanged() on
// the thread this object lives on (the main thread).
class PulseAudioInput final : public AudioInput {
    Q_OBJECT

public:
    PulseAudioInput();
    ~PulseAudioInput() override;

    std::vector<AudioSource> sources() override;
    std::optional<QString> defaultSourceName() override;
    AudioStreamOpening open(const QString& sourceName, double rate, int channels,
                            AudioStreamHandlers handlers) override;

private:
    int m_listener = 0;
};
