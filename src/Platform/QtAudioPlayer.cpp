#include "Platform/QtAudioPlayer.h"

#include "Speech/SpeechError.h"
#include "Speech/WavFile.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <algorithm>
#include <cstring>

std::unique_ptr<QtAudioPlayer> QtAudioPlayer::fromFile(const QString& path) {
    WavChannel channel;
    try {
        channel = readWavFirstChannel(path.toStdString());
    } catch (const SpeechError&) {
        return nullptr;
    }
    if (channel.samples.empty())
        return nullptr;
    QByteArray samples(qsizetype(channel.samples.size() * sizeof(float)), Qt::Uninitialized);
    std::memcpy(samples.data(), channel.samples.data(), size_t(samples.size()));
    return std::unique_ptr<QtAudioPlayer>(new QtAudioPlayer(std::move(samples), int(channel.rate)));
}

QtAudioPlayer::QtAudioPlayer(QByteArray samples, int rate) : m_samples(std::move(samples)), m_rate(rate) {
    m_buffer.setBuffer(&m_samples);
    m_buffer.open(QIODevice::ReadOnly);
}

QtAudioPlayer::~QtAudioPlayer() {
    dropSink();
}

double QtAudioPlayer::duration() const {
    return double(frames()) / m_rate;
}

qint64 QtAudioPlayer::currentFrame() const {
    if (!m_sink)
        return m_position;
    const qint64 played = m_sink->processedUSecs() * m_rate / 1'000'000;
    return std::min(m_startFrame + played, frames());
}

double QtAudioPlayer::currentTime() const {
    return double(currentFrame()) / m_rate;
}

void QtAudioPlayer::play() {
    if (m_playing)
        return;
    if (m_sink && m_sink->state() == QAudio::SuspendedState) {
        m_sink->resume();
        m_playing = true;
        return;
    }
    m_playing = startAt(m_position);
}

void QtAudioPlayer::pause() {
    if (!m_playing)
        return;
    m_playing = false;
    if (m_sink)
        m_sink->suspend();
}

void QtAudioPlayer::stop() {
    m_position = currentFrame();
    m_playing = false;
    dropSink();
}

void QtAudioPlayer::setCurrentTime(double seconds) {
    const qint64 frame = std::clamp(qint64(seconds * m_rate), qint64(0), frames());
    // A paused output would resume at its old place, so it goes too; play() starts anew there.
    dropSink();
    m_position = frame;
    if (m_playing)
        m_playing = startAt(frame);
}

bool QtAudioPlayer::startAt(qint64 frame) {
    dropSink();
    // No sound server, or one without an output: nothing plays, as for a file that cannot be read.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return false;
    QAudioFormat format;
    format.setSampleRate(m_rate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    m_sink = std::make_unique<QAudioSink>(device, format);
    connect(m_sink.get(), &QAudioSink::stateChanged, this, &QtAudioPlayer::onStateChanged);
    m_startFrame = frame;
    m_position = frame;
    m_buffer.seek(frame * qint64(sizeof(float)));
    m_sink->start(&m_buffer);
    if (m_sink->error() != QAudio::NoError) {
        dropSink();
        return false;
    }
    return true;
}

void QtAudioPlayer::dropSink() {
    if (!m_sink)
        return;
    // Its last state changes (stopped) are not ours to act on.
    m_sink->disconnect(this);
    m_sink->stop();
    m_sink.reset();
}

void QtAudioPlayer::onStateChanged(QAudio::State state) {
    if (state != QAudio::IdleState || !m_buffer.atEnd() || !m_playing)
        return;
    // Called by the output itself: it goes once the event loop is back.
    QAudioSink* sink = m_sink.release();
    sink->disconnect(this);
    sink->stop();
    sink->deleteLater();
    m_playing = false;
    m_position = 0;
    Q_EMIT finished();
}
