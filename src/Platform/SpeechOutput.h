#pragma once

#include "Support/Result.h"

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

// Where read-aloud's voice is heard: 24 kHz mono float buffers played one after another on the
// default sound output. Main thread only.
class SpeechOutput : public QObject {
    Q_OBJECT

public:
    static constexpr int sampleRate = 24'000;

    using QObject::QObject;

    // The sound server's output (QtSpeechOutput).
    static std::unique_ptr<SpeechOutput> standard();

    // Opens the default output and starts playing the queue (silence while it is empty). Does
    // nothing when already started; fails when there is no output to open.
    virtual Result<void> start() = 0;
    // Queues a buffer behind the others. `played` runs on the main thread once its last sample
    // has been heard; never after stop().
    virtual void schedule(std::vector<float> samples, std::function<void()> played) = 0;
    // Silences the output at once, drops the queue and lets the output go.
    virtual void stop() = 0;

Q_SIGNALS:
    // While started: the default output changed, the output in use went away, or it stopped with
    // an error. What is queued will not be heard as it should.
    void configurationChanged();
};
