#include "Platform/QtSpeechOutput.h"

#include "Platform/PulseConnection.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace {

constexpr int outputCode = 30;
// The sink's own buffer: enough to ride over a busy main thread; stop() drops what it holds.
constexpr qint64 sinkBufferFrames = SpeechOutput::sampleRate / 4;

} // namespace

// The buffers the sink pulls, in order; silence whenever none waits, so the stream never runs dry
// and a buffer queued later starts where the stream then is. Read by the sink on the main thread.
class QtSpeechOutput::Queue final : public QIODevice {
public:
    // Frames handed to the sink since it started, silence included.
    qint64 framesOut = 0;

    // Where a buffer queued now would end, counted as framesOut counts.
    qint64 endAfter(qint64 frames) const { return framesOut + m_waitingFrames + frames; }

    void push(std::vector<float> samples) {
        m_waitingFrames += qint64(samples.size());
        m_buffers.push_back(std::move(samples));
    }
    void clear() {
        m_buffers.clear();
        m_offset = 0;
        m_waitingFrames = 0;
        framesOut = 0;
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return std::numeric_limits<int>::max(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 frames = maxSize / qint64(sizeof(float));
        auto* out = reinterpret_cast<float*>(data);
        qint64 written = 0;
        while (written < frames && !m_buffers.empty()) {
            const std::vector<float>& front = m_buffers.front();
            const qint64 count = std::min(frames - written, qint64(front.size()) - m_offset);
            std::memcpy(out + written, front.data() + m_offset, size_t(count) * sizeof(float));
            written += count;
            m_offset += count;
            m_waitingFrames -= count;
            if (m_offset == qint64(front.size())) {
                m_buffers.pop_front();
                m_offset = 0;
            }
        }
        std::fill(out + written, out + frames, 0.0f);
        framesOut += frames;
        return frames * qint64(sizeof(float));
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::deque<std::vector<float>> m_buffers;
    qint64 m_offset = 0;
    qint64 m_waitingFrames = 0;
};

std::unique_ptr<SpeechOutput> SpeechOutput::standard() {
    return std::make_unique<QtSpeechOutput>();
}

QtSpeechOutput::QtSpeechOutput(QObject* parent)
    : SpeechOutput(parent), m_queue(std::make_unique<Queue>()), m_devices(new QMediaDevices(this)),
      m_alive(std::make_shared<bool>(true)) {
    m_queue->open(QIODevice::ReadOnly);
    m_progress.setInterval(std::chrono::milliseconds(20));
    connect(&m_progress, &QTimer::timeout, this, &QtSpeechOutput::reportPlayed);
    connect(m_devices, &QMediaDevices::audioOutputsChanged, this, &QtSpeechOutput::checkDefaultOutput);
}

QtSpeechOutput::~QtSpeechOutput() {
    *m_alive = false;
    stop();
}

Result<void> QtSpeechOutput::start() {
    if (m_sink)
        return {};
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return CorvalenError{outputCode, "No sound output is available."};
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    m_sink = std::make_unique<QAudioSink>(device, format);
    m_sink->setBufferSize(sinkBufferFrames * qint64(sizeof(float)));
    connect(m_sink.get(), &QAudioSink::stateChanged, this, &QtSpeechOutput::onStateChanged);
    m_queue->framesOut = 0;
    m_changeReported = false;
    m_sink->start(m_queue.get());
    if (m_sink->error() != QAudio::NoError) {
        stop();
        return CorvalenError{outputCode, "Couldn’t open the sound output."};
    }
    m_deviceId = device.id();

    // Qt's list of outputs does not always follow a change of the server's default sink, so the
    // server's own events are watched too.
    const std::optional<PulseConnection::DefaultDevices> defaults =
        PulseConnection::shared().defaultDevices();
    m_serverDefault = defaults ? defaults->sink : std::string();
    std::shared_ptr<bool> alive = m_alive;
    m_serverListener =
        PulseConnection::shared().addListener([this, alive](PulseConnection::Facility facility) {
            if (facility == PulseConnection::Facility::source)
                return;
            // On libpulse's thread, where no call to the server may be made: look on the main thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive] {
                    if (*alive)
                        checkServerDefault();
                },
                Qt::QueuedConnection);
        });
    m_progress.start();
    return {};
}

void QtSpeechOutput::schedule(std::vector<float> samples, std::function<void()> played) {
    const qint64 end = m_queue->endAfter(qint64(samples.size()));
    m_queue->push(std::move(samples));
    m_pending.push_back({end, std::move(played)});
}

void QtSpeechOutput::stop() {
    m_progress.stop();
    if (m_serverListener) {
        PulseConnection::shared().removeListener(m_serverListener);
        m_serverListener = 0;
    }
    if (m_sink) {
        // Its last state changes are ours, not a failure of the output.
        m_sink->disconnect(this);
        // Drops what the server still holds, so the voice falls silent now rather than after it.
        m_sink->reset();
        m_sink->stop();
        m_sink.reset();
    }
    m_queue->clear();
    m_pending.clear();
}

void QtSpeechOutput::reportPlayed() {
    if (!m_sink)
        return;
    const qint64 processed = m_sink->processedUSecs() * sampleRate / 1'000'000;
    const qint64 heard = processed - m_sink->bufferSize() / qint64(sizeof(float));
    std::shared_ptr<bool> alive = m_alive;
    while (!m_pending.empty() && m_pending.front().endFrame <= heard) {
        std::function<void()> played = std::move(m_pending.front().played);
        m_pending.pop_front();
        // May stop this output, or end its owner.
        if (played)
            played();
        if (!*alive)
            return;
    }
}

void QtSpeechOutput::checkDefaultOutput() {
    if (!m_sink)
        return;
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    const bool present = std::any_of(outputs.begin(), outputs.end(), [this](const QAudioDevice& output) {
        return output.id() == m_deviceId;
    });
    if (!present || QMediaDevices::defaultAudioOutput().id() != m_deviceId)
        changed();
}

void QtSpeechOutput::checkServerDefault() {
    if (!m_sink || m_serverDefault.empty())
        return;
    const std::optional<PulseConnection::DefaultDevices> defaults =
        PulseConnection::shared().defaultDevices();
    if (defaults && defaults->sink != m_serverDefault)
        changed();
}

void QtSpeechOutput::onStateChanged(QAudio::State state) {
    if (state == QAudio::StoppedState && m_sink && m_sink->error() != QAudio::NoError)
        changed();
}

void QtSpeechOutput::changed() {
    if (m_changeReported)
        return;
    m_changeReported = true;
    Q_EMIT configurationChanged();
}
