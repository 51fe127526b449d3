#pragma once

#include "Engine/AudioInputDevices.h"
#include "Engine/LevelBuffer.h"
#include "Support/Result.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AudioInputStream;
struct soxr;

// Records the microphone for one take as 16 kHz mono float samples (at most 10 minutes), pushing
// one live level per converted buffer into levels(). Lives on the main thread; the sound server's
// I/O thread delivers the audio into it, and shares the samples, statistics and converter with the
// main thread under one lock (the level ring has its own; the two are never held together).
class AudioRecorder final : public QObject {
    Q_OBJECT

public:
    struct Stats {
        qint64 buffers = 0;         // reads handed to the converter step
        qint64 frames = 0;          // 16 kHz frames kept
        qint64 converterErrors = 0; // reads with no converter, and failed conversions
        qint64 renderErrors = 0;    // reads that failed or came back with a hole
        qint64 oversized = 0;       // reads larger than the 4096-frame buffer (their audio is lost)
        QString capturedFormat;     // "48000 Hz / 2 ch"
        bool hitCap = false;        // audio was dropped because the take reached the cap

        bool operator==(const Stats&) const = default;
    };

    static constexpr int targetRate = 16000;
    static constexpr int bufferFrames = 4096;
    static constexpr qint64 standardCapSamples = 9'600'000; // 600 s
    // The highest source rate a converter is made for: the highest a sound server delivers. For
    // absurd rates the resampler can spend forever designing its filter, on the main thread; such
    // a source's audio counts as converter errors instead.
    static constexpr int highestConvertibleRate = 384'000;

    // capSamples other than the standard 10 minutes is for tests only.
    explicit AudioRecorder(AudioInputDevices devices = AudioInputDevices(),
                           qint64 capSamples = standardCapSamples, QObject* parent = nullptr);
    ~AudioRecorder() override;

    // The input a take would open and what the sound server says of it. Only asks the server and
    // reads the preferences, so it may run on any thread: the take's start looks it up off the
    // main thread and hands it to start().
    struct InputChoice {
        std::optional<QString> device; // none: no input
        QString label;                 // empty when it has no name
        std::optional<AudioSource> source;
        int channels = 0;
    };
    static InputChoice chooseInput(const AudioInputDevices& devices);
    const AudioInputDevices& devices() const { return m_devices; }

    // Begins a take. The error (code 1) carries the sentence the user sees. Without a choice, it
    // looks the input up itself.
    Result<void> start();
    Result<void> start(const InputChoice& choice);
    // Ends the take and returns its samples; empty and changing nothing when not recording.
    std::vector<float> stop();

    bool isRecording() const { return m_isRecording; }
    // The label of the device last chosen for opening; empty when none was found or it has no name.
    const QString& activeDeviceName() const { return m_activeDeviceName; }
    LevelBuffer& levels() { return m_levels; }
    // The statistics of the current or last take.
    Stats statsSnapshot() const;

    // Main thread: called when the open device changes in the middle of a take; the owner stops.
    std::function<void()> onConfigurationChange;

private:
    Result<void> attach(const InputChoice& choice);
    void teardown();
    void listen();
    void unlisten();
    void deviceChanged(quint64 generation);
    // The I/O thread's side.
    void render(const float* interleaved, long frames);
    void process(const float* interleaved, long frames);
    // Keeps converted frames unless the take has reached the cap (a crossing append stays whole).
    void append(const float* frames, size_t count);
    void readFailed(int status);

    AudioInputDevices m_devices;
    LevelBuffer m_levels;
    std::unique_ptr<AudioInputStream> m_stream;
    QString m_deviceID;
    QMetaObject::Connection m_listener;
    quint64 m_attachGeneration = 0;
    std::atomic<bool> m_streamLost{false};

    mutable std::mutex m_lock;
    // Guarded by m_lock.
    soxr* m_converter = nullptr;
    int m_converterRate = 0;
    int m_converterChannels = 0;
    std::vector<float> m_samples;
    Stats m_stats;
    int m_streamRate = 0; // the format of the stream being opened or open
    int m_streamChannels = 0;
    int m_capturedRate = 0; // the format of the last buffer that arrived

    int m_capturedChannels = 0;

    // Scratch buffers of the I/O thread, sized when the device is opened.
    std::vector<float> m_mono;
    std::vector<float> m_converted;

    bool m_isRecording = false;
    QString m_activeDeviceName;
    const qint64 m_capSamples;
    bool m_hasRestarted = false;
    double m_openedRate = 0;
    int m_openedChannels = 0;
};
