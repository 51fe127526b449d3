#pragma once

#include "Platform/AudioPlayer.h"

#include <QAudio>
#include <QBuffer>
#include <QByteArray>
#include <memory>

class QAudioSink;

// The take played through Qt Multimedia's sound output (PulseAudio), fed from the decoded first
// channel. A change of position starts a new output at that frame; the end is the output going
// idle with every sample handed over. Main thread only.
class QtAudioPlayer : public AudioPlayer {
    Q_OBJECT

public:
    // None when the file cannot be read as WAV.
    static std::unique_ptr<QtAudioPlayer> fromFile(const QString& path);
    ~QtAudioPlayer() override;

    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return m_playing; }
    double duration() const override;
    double currentTime() const override;
    void setCurrentTime(double seconds) override;

private:
    QtAudioPlayer(QByteArray samples, int rate);
    qint64 frames() const { return m_samples.size() / qint64(sizeof(float)); }
    qint64 currentFrame() const;
    bool startAt(qint64 frame);
    void dropSink();
    void onStateChanged(QAudio::State state);

    QByteArray m_samples; // mono float32, native byte order
    int m_rate;
    QBuffer m_buffer;
    std::unique_ptr<QAudioSink> m_sink;
    qint64 m_startFrame = 0; // where the running output started
    qint64 m_position = 0;   // the position while no output runs
    bool m_playing = false;
};
