/*
 * Turns the sound server's source list into microphone devices, labels and a choice of capture
 * device, asking the input afresh on each call. all() drops sources without a name or description
 * and monitors, and list() also drops those without input channels. captureDeviceID() first checks
 * the server's default. If a preference is set or the default is Bluetooth, it hands the decision
 * to the static pick() rule over all(). The diagnostics line is built from captureDeviceID(),
 * label() and inputChannelCount().
 */
#include "Engine/AudioInputDevices.h"

#include "Support/PreferenceKeys.h"

namespace {

bool isBluetooth(AudioTransport transport) {
    return transport == AudioTransport::bluetooth;
}

// The monitor of an output records what plays, not a voice: it is never a capture device, also
// when the server names it as its default source (as PulseAudio does when no real input exists).
const AudioSource* findInput(const std::vector<AudioSource>& sources, const QString& name) {
    // The first source with a matching name decides: if it is a monitor the search stops with
    // null, and a later source of the same name is never reached.
    for (const AudioSource& source : sources)
        if (source.name == name)
            return source.isMonitor ? nullptr : &source;
    return nullptr;
}

} // namespace

// AudioTransport::other leaves the switch and falls to the final return, as would any value not
// listed.
QString AudioInputDevices::transportLabel(AudioTransport transport) {
    switch (transport) {
    case AudioTransport::bluetooth:
        return QStringLiteral("Bluetooth");
    case AudioTransport::builtIn:
        return QStringLiteral("Built-in");
    case AudioTransport::usb:
        return QStringLiteral("USB");
    case AudioTransport::virtualDevice:
        return QStringLiteral("Virtual");
    case AudioTransport::other:
        break;
    }
    return QStringLiteral("Other");
}

std::vector<AudioInputDevices::Device> AudioInputDevices::all(const std::vector<AudioSource>& sources) const {
    std::vector<Device> devices;
    for (const AudioSource& source : sources) {
        // Channel counts are copied as reported, including 0, so all() can hold devices without
        // input. pick() sees those too, but its wired fallback skips them.
        if (source.name.isEmpty() || source.description.isEmpty() || source.isMonitor)
            continue;
        devices.push_back({source.name, source.description, source.transport, source.channels});
    }
    return devices;
}

std::vector<AudioInputDevices::Device> AudioInputDevices::list() const {
    std::vector<Device> devices = all(m_input.sources());
    // Drops zero and negative counts, so the Settings list shows only devices that can record.
    std::erase_if(devices, [](const Device& device) { return device.inputChannels < 1; });
    return devices;
}

std::optional<QString> AudioInputDevices::pick(const std::vector<Device>& devices,
                                               const std::optional<QString>& defaultUID,
                                               const QString& preferredUID) {
    // The preference wins only while it is in the given list; an empty preference is never
    // matched, even against a device with an empty uid.
    if (!preferredUID.isEmpty())
        for (const Device& device : devices)
            if (device.uid == preferredUID)
                return preferredUID;
    if (!defaultUID)
        return std::nullopt;
    // A default absent from the list, or one that is not Bluetooth, is returned unchanged; only a
    // listed Bluetooth default leads to the fallback below.
    const auto defaultDevice = std::find_if(devices.begin(), devices.end(),
                                            [&](const Device& device) { return device.uid == *defaultUID; });
    if (defaultDevice == devices.end() || !isBluetooth(defaultDevice->transport))
        return defaultUID;
    std::vector<const Device*> wired;
    for (const Device& device : devices)
        if (device.inputChannels > 0 && !isBluetooth(device.transport))
            wired.push_back(&device);
    // Built-in beats list order: with a Bluetooth default, a USB microphone and then a built-in
    // one, the built-in uid is returned.
    for (const Device* device : wired)
        if (device->transport == AudioTransport::builtIn)
            return device->uid;
    // Second choice is the first wired device that is not virtual: with a Bluetooth default, a
    // virtual device and a USB device, the USB uid is returned; with only virtual ones left, the
    // Bluetooth default stands.
    for (const Device* device : wired)
        if (device->transport != AudioTransport::virtualDevice)
            return device->uid;
    return defaultUID;
}

std::optional<QString> AudioInputDevices::captureDeviceID() const {
    const QString preference = PreferenceKeys::inputDeviceUID();
    const std::vector<AudioSource> sources = m_input.sources();
    std::optional<QString> defaultName = m_input.defaultSourceName();
    // A default the server names but no longer lists is no default, and neither is a monitor.
    if (defaultName && !findInput(sources, *defaultName))
        defaultName.reset();
    // Without a preference and with a non-Bluetooth default, the default is taken directly and
    // pick() is not consulted.
    if (preference.isEmpty()) {
        if (!defaultName)
            return std::nullopt;
        // findInput cannot return null here, because a default it rejects was reset above.
        if (!isBluetooth(findInput(sources, *defaultName)->transport))
            return defaultName;
    }
    // The picked uid is checked against the sources once more; if it fails, the checked default
    // (possibly none) is returned instead.
    const std::optional<QString> picked = pick(all(sources), defaultName, preference);
    if (!picked || !findInput(sources, *picked))
        return defaultName;
    return picked;
}

// An empty uid returns none without asking the server; otherwise the uid comes back unchanged when
// its source exists and is not a monitor.
std::optional<QString> AudioInputDevices::deviceID(const QString& uid) const {
    const std::optional<AudioSource> source = uid.isEmpty() ? std::nullopt : m_input.source(uid);
    if (!source || source->isMonitor)
        return std::nullopt;
    return uid;
}

// The result has the form "Desk Mic · USB". It is none when the source is gone or its description
// is empty.
std::optional<QString> AudioInputDevices::label(const QString& device) const {
    const std::optional<AudioSource> source = m_input.source(device);
    if (!source || source->description.isEmpty())
        return std::nullopt;
    return source->description + QStringLiteral(" · ") + transportLabel(source->transport);
}

// Returns 0 both for a source that is gone and for a monitor, so callers cannot tell these apart.
int AudioInputDevices::inputChannelCount(const QString& device) const {
    const std::optional<AudioSource> source = m_input.source(device);
    return source && !source->isMonitor ? source->channels : 0;
}

// The head is the stored uid as it stands, or "Auto-detect" when no preference is set.
QString AudioInputDevices::currentInputDescription() const {
    const QString preference = PreferenceKeys::inputDeviceUID();
    const QString head = preference.isEmpty() ? QStringLiteral("Auto-detect") : preference;
    const std::optional<QString> device = captureDeviceID();
    if (!device)
        return head + QStringLiteral(" → NO INPUT DEVICE");
    const std::optional<AudioSource> source = m_input.source(*device);
    // The rate is truncated to a whole number, for example 44100.0 becomes "44100 Hz"; a rate of 0
    // or less, or a vanished source, gives "rate unknown".
    const QString rate = source && source->rate > 0
                             ? QString::number(static_cast<qint64>(source->rate)) + QStringLiteral(" Hz")
                             : QStringLiteral("rate unknown");
    return head + QStringLiteral(" → ") + label(*device).value_or(QStringLiteral("unnamed")) +
           QStringLiteral(" · ") + rate + QStringLiteral(" · ") +
           QString::number(inputChannelCount(*device)) + QStringLiteral(" ch");
}
