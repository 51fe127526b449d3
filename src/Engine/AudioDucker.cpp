#include "Engine/AudioDucker.h"

#include "Platform/OutputVolume.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include <charconv>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<AudioDucker>& sharedInstance() {
    static std::unique_ptr<AudioDucker> instance;
    return instance;
}

// The shortest text that reads back as the same float, always with a fractional part ("1.0").
QString volumeText(float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos && std::isfinite(value))
        text += ".0";
    return QString::fromStdString(text);
}

QString key(const char* name) {
    return QLatin1String(name);
}

} // namespace

AudioDucker& AudioDucker::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AudioDucker>(OutputVolume::standard());
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

AudioDucker::AudioDucker(OutputVolume& volume) : m_volume(volume) {}

bool AudioDucker::enabled() {
    return PreferenceKeys::duckOtherAudio();
}

float AudioDucker::level() {
    return PreferenceKeys::duckLevel();
}

void AudioDucker::duck() {
    if (!enabled() || m_saved)
        return;
    const std::optional<QString> device = m_volume.defaultOutput();
    if (!device)
        return;
    const std::optional<float> current = m_volume.volume(*device);
    if (!current)
        return;
    float lowered = *current * level();
    lowered = std::isnan(lowered) ? 0.0f : std::clamp(lowered, 0.0f, 1.0f);
    if (m_volume.setVolume(*device, lowered) != 0)
        return;
    const bool incognito = PreferenceKeys::incognitoMode();
    m_saved = Saved{*device, *current, !incognito};
    Preferences& preferences = Preferences::standard();
    preferences.set(key(PreferenceKeys::duckedOriginalVolumeKey), static_cast<double>(*current));
    preferences.set(key(PreferenceKeys::duckedOutputDeviceKey), device->toStdString());
    if (!incognito)
        CVLog::emit(QStringLiteral("duck: ") + volumeText(*current) + QStringLiteral(" → ") +
                    volumeText(lowered) + QStringLiteral(" on device ") + *device);
}

void AudioDucker::restore() {
    if (!m_saved)
        return;
    const Saved saved = *m_saved;
    m_saved.reset();
    const bool log = saved.loggable && !PreferenceKeys::incognitoMode();
    Preferences& preferences = Preferences::standard();
    preferences.remove(key(PreferenceKeys::duckedOriginalVolumeKey));
    preferences.remove(key(PreferenceKeys::duckedOutputDeviceKey));
    const std::optional<float> current = m_volume.volume(saved.device);
    if (!current) {
        if (log)
            CVLog::emit(QStringLiteral("duck: restore skipped — device ") + saved.device +
                            QStringLiteral(" gone"),
                        true);
        return;
    }
    if (saved.original > *current) {
        const int status = m_volume.setVolume(saved.device, saved.original);
        if (log)
            CVLog::emit(
                QStringLiteral("duck: restored ") + volumeText(saved.original) + QStringLiteral(" (was ") +
                volumeText(*current) + QStringLiteral(")") +
                (status != 0 ? QStringLiteral(" — write failed ") + QString::number(status) : QString()));
    } else if (log) {
        CVLog::emit(QStringLiteral("duck: restore skipped — volume ") + volumeText(*current) +
                    QStringLiteral(" already at or above ") + volumeText(saved.original));
    }
}

void AudioDucker::recoverAfterCrash() {
    if (m_saved)
        return;
    const std::optional<double> stored = PreferenceKeys::duckedOriginalVolume();
    const QString device = PreferenceKeys::duckedOutputDevice();
    Preferences& preferences = Preferences::standard();
    if (!stored) {
        if (!device.isEmpty()) // a stray output name without its volume
            preferences.remove(key(PreferenceKeys::duckedOutputDeviceKey));
        return;
    }
    preferences.remove(key(PreferenceKeys::duckedOriginalVolumeKey));
    preferences.remove(key(PreferenceKeys::duckedOutputDeviceKey));
    const auto original = static_cast<float>(*stored);
    if (!(original > 0 && original <= 1))
        return;
    // Only the output that was lowered gets its volume back: the default may be another, louder
    // device by now. A value stored without its output cannot be placed and is dropped.
    if (device.isEmpty())
        return;
    const std::optional<float> current = m_volume.volume(device);
    if (!current)
        return;
    if (original > *current)
        m_volume.setVolume(device, original);
}
