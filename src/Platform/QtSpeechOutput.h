#pragma once

#include "Platform/SpeechOutput.h"

#include <QAudio>
#include <QByteArray>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>

class QAudioSink;
class QMediaDevices;

// Read-aloud's output on Qt Multimedia (PulseAudio): one QAudioSink on the default output pulls
// from our queue, silence filling any gap, so the stream runs without pause until stop(). A buffer
// counts as heard once the sink's processed time, less the sink's own buffer, has passed its end;
// a 20 ms timer checks. Changes of the output are seen through QMediaDevices and, for the changes
// of the default it misses, the sound server's own sink and server events. Main thread only.
class QtSpeechOutput final : public SpeechOutput {
    Q_OBJECT

public:
    explicit QtSpeechOutput(QObject* parent = nullptr);
    ~QtSpeechOutput() override;

    Result<void> start() override;
    void schedule(std::vector<float> samples, std::function<void()> played) override;
    void stop() override;

private:
    class Queue;
    struct Pending {
        qint64 endFrame = 0; // in frames handed to the sink since start()
        std::function<void()> played;
    };

    void reportPlayed();
    void checkDefaultOutput();
    void checkServerDefault();
    void onStateChanged(QAudio::State state);
    void changed();

    std::unique_ptr<Queue> m_queue;
    std::unique_ptr<QAudioSink> m_sink;
    QMediaDevices* m_devices = nullptr;
    QTimer m_progress;
    std::deque<Pending> m_pending;
    QByteArray m_deviceId;
    std::string m_serverDefault;
    int m_serverListener = 0;
    bool m_changeReported = false;
    std::shared_ptr<bool> m_alive;
};
