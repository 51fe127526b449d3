#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// How an input device is connected, as far as the sound server tells.
enum class AudioTransport { other, builtIn, usb, bluetooth, virtualDevice };

// One source of the sound server. Its name is the stable identifier a preference keeps.
struct AudioSource {
    QString name;
    QString description; // what the user sees; empty when the server has none
    AudioTransport transport = AudioTransport::other;
    int channels = 0;
    double rate = 0;
    bool isMonitor = false; // the monitor of an output, not a microphone
};

// An open record stream; closing it (destroying it) waits until no handler call is running, so
// after the destructor returns the handlers are never called again.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
};

// Called on the sound server's I/O thread, never on the main thread. They must not block, allocate
// where avoidable or touch QObjects.
struct AudioStreamHandlers {
    // Interleaved 32-bit float frames in the stream's format. frames may exceed what was asked for.
    std::function<void(const float* interleaved, long frames)> data;
    // A read that failed or came back with a hole; the status is a negative error code.
    std::function<void(int status)> readFailed;
    // The stream was moved to another device, or ended by the server (its device vanished).
    std::function<void()> changed;
};

struct AudioStreamOpening {
    enum class Failure { none, noServer, refusedDevice, refusedFormat, startFailed };
    std::unique_ptr<AudioInputStream> stream;
    Failure failure = Failure::none;
    int status = 0; // negative error code of the server's library
};

// The sound server's inputs: the sources, the default one, record streams and change events.
// Queries may be called from any thread except a handler; each asks the server afresh.
class AudioInput : public QObject {
    Q_OBJECT

public:
    // The implementation this process uses (the PulseAudio client), created on first use.
    static AudioInput& standard();

    virtual std::vector<AudioSource> sources() = 0;
    virtual std::optional<QString> defaultSourceName() = 0;
    std::optional<AudioSource> source(const QString& name);

    // Opens a record stream of 32-bit float samples at exactly this rate and channel count.
    virtual AudioStreamOpening open(const QString& sourceName, double rate, int channels,
                                    AudioStreamHandlers handlers) = 0;

Q_SIGNALS:
    // Main thread: a source appeared, vanished or changed, or the default input changed.
    void sourcesChanged();
};
