/*
 * Records one take. start() resets the shared state, then attach() builds the resampler and
 * scratch buffers on the main thread before opening a stream. The stream's callbacks run render()
 * and process() on the I/O thread. process() mixes each read to mono and resamples it to 16 kHz.
 * It then appends the result to m_samples up to the cap and pushes a level. m_lock guards the
 * converter, samples and statistics that both threads touch. Device changes come back as
 * deviceChanged(generation): stale generations are ignored, a take with no audio yet is reopened
 * once, and otherwise onConfigurationChange is called. stop() closes the stream before freeing the
 * converter and returns a copy of the samples.
 */
#include "Engine/AudioRecorder.h"

#include "Support/CVLog.h"

#include <algorithm>
#include <cmath>
#include <soxr.h>

namespace {

// 960,000 samples are 60 seconds at 16,000 Hz.
constexpr qint64 reservedSamples = 960'000; // the first minute appends without growing

// Every failure carries code 1; only the sentence differs.
CorvalenError failure(const QString& sentence) {
    return CorvalenError{1, sentence.toStdString()};
}

QString noInputSentence() {
    return QStringLiteral("No audio input available.");
}

// Truncates toward zero, so 22050.5 prints as "22050".
QString wholeNumber(double value) {
    return QString::number(static_cast<qint64>(value));
}

} // namespace

AudioRecorder::AudioRecorder(AudioInputDevices devices, qint64 capSamples, QObject* parent)
    : QObject(parent), m_devices(devices), m_capSamples(capSamples) {}

// The order matters: the stream is closed first, which waits for any running callback, so the
// converter is never freed while process() still holds it.
AudioRecorder::~AudioRecorder() {
    unlisten();
    m_stream.reset();
    std::lock_guard lock(m_lock);
    if (m_converter)
        soxr_delete(m_converter);
}

// Stops at the device when none is found. label and source are looked up separately and may be
// empty or none if the device vanishes in between.
AudioRecorder::InputChoice AudioRecorder::chooseInput(const AudioInputDevices& devices) {
    InputChoice choice;
    choice.device = devices.captureDeviceID();
    if (!choice.device)
        return choice;
    choice.label = devices.label(*choice.device).value_or(QString());
    choice.source = devices.input().source(*choice.device);
    choice.channels = devices.inputChannelCount(*choice.device);
    return choice;
}

Result<void> AudioRecorder::start() {
    return start(chooseInput(m_devices));
}

Result<void> AudioRecorder::start(const InputChoice& choice) {
    // A second start during a take succeeds without touching the running take.
    if (m_isRecording)
        return {};
    {
        std::lock_guard lock(m_lock);
        m_samples.clear();
        // Reserves min(960,000, cap + 16,384): the standard cap gives 960,000, and a test cap of
        // 1,000 gives 17,384.
        m_samples.reserve(static_cast<size_t>(std::min(reservedSamples, m_capSamples + bufferFrames * 4)));
        if (m_converter)
            soxr_delete(m_converter);
        m_converter = nullptr;
        m_converterRate = m_converterChannels = 0;
        // Statistics start from zero, so statsSnapshot() describes only this take.
        m_stats = Stats{};
        m_capturedRate = m_capturedChannels = 0;
    }
    m_levels.reset();
    // Reset per take, so each take may restart its stream once in deviceChanged().
    m_hasRestarted = false;
    // On failure m_isRecording stays false, and a later start() tries again from scratch.
    Result<void> attached = attach(choice);
    if (!attached)
        return attached;
    m_isRecording = true;
    return {};
}

Result<void> AudioRecorder::attach(const InputChoice& choice) {
    // Closes any previous stream first, so attach() also serves as the restart in deviceChanged().
    teardown();
    const std::optional<QString>& device = choice.device;
    if (!device) {
        m_activeDeviceName.clear();
        return failure(noInputSentence());
    }
    m_activeDeviceName = choice.label;
    const QString name = m_activeDeviceName.isEmpty() ? QStringLiteral("the microphone") : m_activeDeviceName;

    const double rate = choice.source ? choice.source->rate : 0;
    const int channels = choice.channels;
    // At most two channels are opened; the format text and m_openedChannels keep the device's
    // reported count.
    const int openChannels = std::min(channels, 2);
    const QString format =
        wholeNumber(rate) + QStringLiteral(" Hz / ") + QString::number(channels) + QStringLiteral(" ch");

    // The converter and the I/O thread's buffers are made here, on the main thread, while no stream
    // runs, so the audio callback never allocates for them.
    soxr* converter = nullptr;
    // Above 384,000 Hz no converter is made, yet the stream still opens. m_converterRate then
    // stays 0, so every read counts as a converter error.
    if (rate > highestConvertibleRate && channels > 0) {
        CVLog::emit(QStringLiteral("audio convert failed: no converter for ") + format, true);
    } else if (rate > 0 && channels > 0) {
        // At exactly 16,000 Hz no converter is made; the audio passes through. The rate is
        // truncated before comparing.
        if (static_cast<int>(rate) != targetRate) {
            soxr_error_t error = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            // Only one channel, because process() mixes to mono before resampling.
            converter = soxr_create(rate, targetRate, 1, &error, &io, &quality, nullptr);
            if (error) {
                CVLog::emit(QStringLiteral("audio convert failed: ") + QString::fromUtf8(error), true);
                converter = nullptr;
            }
        }
    } else {
        // A rate or channel count of 0 or less opens no stream at all.
        CVLog::emit(QStringLiteral("no usable input on ") + name + QStringLiteral(" (") + format +
                        QStringLiteral(")"),
                    true);
        return failure(noInputSentence());
    }
    m_mono.assign(bufferFrames, 0.0f);
    // Room for one read's output plus slack: at 48,000 Hz, 16000 / 48000 × 4096 = 1365.3,
    // truncated to 1365, plus 16 gives 1381 floats.
    m_converted.assign(static_cast<size_t>(static_cast<double>(targetRate) / rate * bufferFrames) + 16, 0.0f);
    {
        std::lock_guard lock(m_lock);
        if (m_converter)
            soxr_delete(m_converter);
        m_converter = converter;
        // A 16 kHz device needs no resampling; the pass-through still counts as a converter.
        m_converterRate = (converter || static_cast<int>(rate) == targetRate) ? static_cast<int>(rate) : 0;
        m_converterChannels = m_converterRate ? openChannels : 0;
        m_streamRate = static_cast<int>(rate);
        m_streamChannels = openChannels;
    }

    // Cleared before the new stream exists, so only that stream's changed handler can set it
    // again.
    m_streamLost = false;
    AudioStreamHandlers handlers;
    handlers.data = [this](const float* interleaved, long frames) { render(interleaved, frames); };
    handlers.readFailed = [this](int status) { readFailed(status); };
    // The next generation is captured now but committed only on success. Events from an older
    // stream carry an older number and are dropped by deviceChanged().
    const quint64 generation = m_attachGeneration + 1;
    // The handler only sets the atomic flag and queues deviceChanged onto this object's thread,
    // where the stream can be closed.
    handlers.changed = [this, generation] {
        m_streamLost = true;
        QMetaObject::invokeMethod(
            this, [this, generation] { deviceChanged(generation); }, Qt::QueuedConnection);
    };
    AudioStreamOpening opening = m_devices.input().open(*device, rate, openChannels, std::move(handlers));
    const QString status = QString::number(opening.status);
    switch (opening.failure) {
    case AudioStreamOpening::Failure::none:
        break;
    case AudioStreamOpening::Failure::noServer:
        teardown();
        return failure(QStringLiteral("Couldn’t create the audio input unit."));
    case AudioStreamOpening::Failure::refusedDevice:
        CVLog::emit(QStringLiteral("could not pin ") + name + QStringLiteral(": ") + status, true);
        teardown();
        return failure(QStringLiteral("Couldn’t open ") + name +
                       QStringLiteral(". Unplug and replug it, or pick another input in Settings."));
    case AudioStreamOpening::Failure::refusedFormat:
        CVLog::emit(name + QStringLiteral(" refused ") + format + QStringLiteral(": ") + status, true);
        teardown();
        return failure(QStringLiteral("Couldn’t read ") + name +
                       QStringLiteral("’s audio format. Try another input in Settings."));
    case AudioStreamOpening::Failure::startFailed:
        CVLog::emit(QStringLiteral("input unit failed to start on ") + name + QStringLiteral(": ") + status,
                    true);
        teardown();
        return failure(QStringLiteral("Couldn’t start ") + name +
                       QStringLiteral(". Unplug and replug it, or pick another input in Settings."));
    }
    // The stream, device and opened format are stored only after a successful open, and
    // deviceChanged() compares against them.
    m_stream = std::move(opening.stream);
    m_deviceID = *device;
    m_openedRate = rate;
    m_openedChannels = channels;
    m_attachGeneration = generation;
    listen();
    return {};
}

void AudioRecorder::teardown() {
    unlisten();
    // Closing waits for a running callback, so nothing of the I/O thread outlives this line.
    m_stream.reset();
}

void AudioRecorder::listen() {
    const quint64 generation = m_attachGeneration;
    // The lambda carries the generation current at connect time, so a signal arriving after a
    // restart is told apart from the new stream's.
    m_listener = connect(&m_devices.input(), &AudioInput::sourcesChanged, this,
                         [this, generation] { deviceChanged(generation); });
}

void AudioRecorder::unlisten() {
    if (m_listener)
        disconnect(m_listener);
    m_listener = {};
}

void AudioRecorder::deviceChanged(quint64 generation) {
    // Ignored after stop() and for events from a stream that has since been replaced.
    if (!m_isRecording || generation != m_attachGeneration)
        return;
    const std::optional<AudioSource> source = m_devices.input().source(m_deviceID);
    // The stream counts as changed when it reported loss, the source is gone, or the rate is
    // invalid or different. A channel count that differs from the device's reported count also
    // counts.
    const bool changed = m_streamLost || !source || source->rate <= 0 || source->rate != m_openedRate ||
                         m_devices.inputChannelCount(m_deviceID) != m_openedChannels;
    if (!changed)
        return;
    qint64 buffers;
    {
        std::lock_guard lock(m_lock);
        buffers = m_stats.buffers;
    }
    // Reopening is tried only once per take, and only before any read arrived; then chooseInput()
    // may settle on a different device. Otherwise the take ends with what it has.
    if (buffers == 0 && !m_hasRestarted) {
        m_hasRestarted = true;
        CVLog::emit(std::string_view("input device changed before any audio — restarting capture"), true);
        if (attach(chooseInput(m_devices)))
            return;
        CVLog::emit(std::string_view("restart failed"), true);
    }
    CVLog::emit(std::string_view("input device changed mid-take — finishing with buffered audio"), true);
    // The callback is optional; without it the take runs on, although the stream has changed.
    if (onConfigurationChange)
        onConfigurationChange();
}

void AudioRecorder::render(const float* interleaved, long frames) {
    // More frames than 4096 would overrun m_mono, so the read is dropped; only the first such read
    // of a take is logged.
    if (frames > bufferFrames) {
        qint64 before;
        {
            std::lock_guard lock(m_lock);
            before = m_stats.oversized++;
        }
        if (before == 0)
            CVLog::emit(QStringLiteral("input callback asked for ") + QString::number(frames) +
                            QStringLiteral(" frames, more than ") + QString::number(bufferFrames) +
                            QStringLiteral(" — dropped"),
                        true);
        return;
    }
    process(interleaved, frames);
}

void AudioRecorder::readFailed(int status) {
    qint64 before;
    {
        std::lock_guard lock(m_lock);
        // As with oversized reads, every failure is counted but only the first is logged.
        before = m_stats.renderErrors++;
    }
    if (before == 0)
        CVLog::emit(QStringLiteral("input render failed: ") + QString::number(status), true);
}

void AudioRecorder::process(const float* interleaved, long frames) {
    // Copies the converter state under the lock, then works without it. The main thread replaces
    // or frees the converter only after teardown() has closed the stream.
    soxr* converter;
    int rate;
    int channels;
    {
        std::lock_guard lock(m_lock);
        converter = m_converter;
        rate = m_converterRate;
        channels = m_converterChannels;
        // Recorded even when no converter exists, so statsSnapshot() shows the format that failed.
        m_capturedRate = m_streamRate;
        m_capturedChannels = m_streamChannels;
        if (rate == 0)
            ++m_stats.converterErrors;
        ++m_stats.buffers;
    }
    if (rate == 0)
        return; // no converter could be made: this buffer is lost

    // Two channels become one by their mean, so a voice on either side keeps its level. A sample
    // that is not a finite number counts as silence: passed on, it would stay in the resampler's
    // history and spoil every sample after it, and reach the recognizer.
    const auto count = static_cast<size_t>(frames);
    const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    // Mean of both sides: L = 0.8 and R = 0 give 0.4; a NaN on the left and 0.6 on the right give
    // 0.3.
    for (size_t i = 0; i < count; ++i)
        m_mono[i] = channels == 2 ? 0.5f * finite(interleaved[2 * i]) + 0.5f * finite(interleaved[2 * i + 1])
                                  : finite(interleaved[i]);

    if (!converter) {
        // The pass-through at 16 kHz appends the mono read as it is.
        append(m_mono.data(), count);
    } else {
        // Never the end of the stream: the resampler keeps its state from one buffer to the next.
        // It may take less input than offered while its output room is full; feed it the rest.
        size_t offset = 0;
        do {
            size_t consumed = 0;
            size_t produced = 0;
            const soxr_error_t error =
                soxr_process(converter, m_mono.data() + offset, count - offset, &consumed, m_converted.data(),
                             m_converted.size(), &produced);
            // The rest of this read is lost, and no level is pushed for it.
            if (error) {
                qint64 before;
                {
                    std::lock_guard lock(m_lock);
                    before = m_stats.converterErrors++;
                }
                if (before == 0)
                    CVLog::emit(QStringLiteral("audio convert failed: ") + QString::fromUtf8(error), true);
                return;
            }
            append(m_converted.data(), produced);
            offset += consumed;
            // Without this stop, a resampler that neither takes input nor gives output would loop
            // forever on the I/O thread.
            if (consumed == 0 && produced == 0)
                break;
        } while (offset < count);
    }

    // The level is the read's own audio: the resampler hands out its output in blocks, so many
    // reads yield no 16 kHz frames and measuring those would make the live level flicker to 0.
    // An empty read gives 0, not the 0 ÷ 0 of an empty mean.
    float level = 0.0f;
    // The level is the RMS times 6, capped at 1: an RMS of 0.05 shows 0.3, and any RMS from 1/6 up
    // shows 1.
    if (count > 0) {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(m_mono[i]) * m_mono[i];
        const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
        level = std::isfinite(rms) ? std::min(rms * 6.0f, 1.0f) : 0.0f;
    }
    m_levels.push(level);
}

void AudioRecorder::append(const float* frames, size_t count) {
    // Empty output from the resampler skips the lock entirely.
    if (count == 0)
        return;
    std::lock_guard lock(m_lock);
    // The cap is checked before inserting, so a crossing append is kept whole. With a cap of
    // 9,600,000 and 9,599,000 held, a read of 1365 frames leaves 9,600,365, and only later appends
    // set hitCap.
    if (static_cast<qint64>(m_samples.size()) < m_capSamples) {
        m_samples.insert(m_samples.end(), frames, frames + count);
        m_stats.frames += static_cast<qint64>(count);
    } else {
        m_stats.hitCap = true;
    }
}

// The stream is closed before the converter is freed. The samples are returned as a copy and stay
// in place until the next start().
std::vector<float> AudioRecorder::stop() {
    if (!m_isRecording)
        return {};
    teardown();
    m_levels.reset();
    m_isRecording = false;
    std::lock_guard lock(m_lock);
    if (m_converter)
        soxr_delete(m_converter);
    m_converter = nullptr;
    m_converterRate = m_converterChannels = 0;
    return m_samples;
}

// capturedFormat stays empty until the first read arrives, because m_capturedRate is 0 before
// then.
AudioRecorder::Stats AudioRecorder::statsSnapshot() const {
    std::lock_guard lock(m_lock);
    Stats stats = m_stats;
    if (m_capturedRate > 0)
        stats.capturedFormat = QString::number(m_capturedRate) + QStringLiteral(" Hz / ") +
                               QString::number(m_capturedChannels) + QStringLiteral(" ch");
    return stats;
}
