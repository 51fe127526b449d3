#pragma once

#include "Platform/AudioInput.h"

#include <QString>
#include <optional>
#include <vector>

// The microphones of the sound server for the Settings picker, their labels, the choice of the
// device a take records from, and the diagnostics line. Keeps no state: every call asks the server
// afresh, so a device plugged in or removed is seen at the next call. Any thread; device changes
// reach listeners through the input's sourcesChanged() on the main thread.
class AudioInputDevices {
public:
    // A device is identified by the server's source name (its "uid"), which the preference keeps.
    struct Device {
        QString uid;
        QString name;
        AudioTransport transport = AudioTransport::other;
        int inputChannels = 0;

        bool operator==(const Device&) const = default;
    };

    explicit AudioInputDevices(AudioInput& input = AudioInput::standard()) : m_input(input) {}

    AudioInput& input() const { return m_input; }

    // Every device with at least one input channel, in the server's order. The monitor of an output
    // is never a capture device: not listed, not chosen (also when it is the server's default
    // source, as when no real input exists), and it counts 0 input channels.
    std::vector<Device> list() const;
    // The device a take records from: the picked one while present; otherwise the default input,
    // with a Bluetooth default passed over for a built-in microphone, else for another input that
    // is neither Bluetooth nor virtual. None when there is no usable choice.
    std::optional<QString> captureDeviceID() const;
    // Name, " · ", transport label; none when the device has no name or is gone.
    std::optional<QString> label(const QString& device) const;
    int inputChannelCount(const QString& device) const;
    // The diagnostics line: "<preference or Auto-detect> → <label> · <rate> Hz · <n> ch".
    QString currentInputDescription() const;
    std::optional<QString> deviceID(const QString& uid) const;

    static QString transportLabel(AudioTransport transport);
    // The rule of captureDeviceID over a given device list, exposed for the Settings page's
    // "Disconnected device" entry and for tests.
    static std::optional<QString> pick(const std::vector<Device>& devices,
                                       const std::optional<QString>& defaultUID, const QString& preferredUID);

private:
    // Every device with a uid and a name, also those without input; no monitor.
    std::vector<Device> all(const std::vector<AudioSource>& sources) const;

    AudioInput& m_input;
};
