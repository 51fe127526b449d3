#include "Support/PreferenceKeys.h"

#include "Support/Preferences.h"

#include <algorithm>
#include <cmath>

namespace PreferenceKeys {

namespace {

Preferences& domain() {
    return Preferences::standard();
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

bool boolOr(const char* name, bool fallback) {
    const QString k = key(name);
    return domain().contains(k) ? domain().boolValue(k) : fallback;
}

double doubleOr(const char* name, double fallback) {
    const QString k = key(name);
    return domain().contains(k) ? domain().doubleValue(k) : fallback;
}

double clamped(const char* name, double fallback, double low, double high) {
    return std::clamp(doubleOr(name, fallback), low, high);
}

QString stringOr(const char* name, const QString& fallback) {
    return domain().stringValue(key(name)).value_or(fallback);
}

QString oneOf(const char* name, std::initializer_list<const char*> choices) {
    const QString stored = domain().stringValue(key(name)).value_or(QString());
    for (const char* choice : choices)
        if (stored == QLatin1String(choice))
            return stored;
    return QString::fromLatin1(*choices.begin());
}

} // namespace

QString hudStyle() {
    return oneOf(hudStyleKey, {"pill", "panel", "notch"});
}
bool holdOptionToTalk() {
    return boolOr(holdOptionToTalkKey, true);
}
bool recordingViewEnabled() {
    return boolOr(recordingViewEnabledKey, true);
}
bool hudAlwaysVisible() {
    return boolOr(hudAlwaysVisibleKey, false);
}
bool autoCheckUpdates() {
    return boolOr(autoCheckUpdatesKey, true);
}
QString inputDeviceUID() {
    return stringOr(inputDeviceUIDKey, QString());
}
bool enableSoundEffects() {
    return boolOr(enableSoundEffectsKey, true);
}
QString soundSet() {
    return stringOr(soundSetKey, QStringLiteral("classic"));
}
float soundEffectsVolume() {
    return static_cast<float>(clamped(soundEffectsVolumeKey, 0.6, 0.0, 1.0));
}
bool showApplicationInDock() {
    return boolOr(showApplicationInDockKey, false);
}
bool duckOtherAudio() {
    return boolOr(duckOtherAudioKey, true);
}
float duckLevel() {
    return static_cast<float>(clamped(duckLevelKey, 0.25, 0.0, 0.9));
}
double holdOptionArmDelay() {
    return clamped(holdOptionArmDelayKey, 0.15, 0.0, 1.0);
}
float speechGateLevel() {
    return static_cast<float>(clamped(speechGateLevelKey, 0.02, 0.0, 0.5));
}
qint64 historyRetentionDays() {
    return domain().intValue(key(historyRetentionDaysKey));
}
QString appearance() {
    return stringOr(appearanceKey, QStringLiteral("system"));
}
bool incognitoMode() {
    return boolOr(incognitoModeKey, false);
}
QString computeUnits() {
    return oneOf(computeUnitsKey, {"auto", "neuralEngine", "cpuAndGPU"});
}

double readAloudSpeed() {
    const auto stored = domain().value(key(readAloudSpeedKey));
    if (!stored || !stored->is_number())
        return 1.0;
    const double speed = stored->get<double>();
    // The voice divides its durations by the rate: 0 or less would give no sound or a crash.
    return std::isfinite(speed) && speed > 0 ? speed : 1.0;
}

QString agentPanelPlacement() {
    return oneOf(agentPanelPlacementKey, {"corner", "notch", "center"});
}
bool agentShowPlans() {
    return boolOr(agentShowPlansKey, true);
}
bool agentShowQuestions() {
    return boolOr(agentShowQuestionsKey, true);
}
bool agentShowPermissions() {
    return boolOr(agentShowPermissionsKey, true);
}
bool agentShowFinished() {
    return boolOr(agentShowFinishedKey, true);
}

double agentYieldSeconds() {
    const double stored = domain().doubleValue(key(agentYieldSecondsKey));
    return stored > 0 ? stored : 45.0;
}

double agentPanelX() {
    return domain().doubleValue(key(agentPanelXKey));
}
double agentPanelY() {
    return domain().doubleValue(key(agentPanelYKey));
}
double recordingViewCoordinateX() {
    return domain().doubleValue(key(recordingViewCoordinateXKey));
}
double recordingViewCoordinateY() {
    return domain().doubleValue(key(recordingViewCoordinateYKey));
}
double modesListWidth() {
    return doubleOr(modesListWidthKey, 190.0);
}
std::optional<QString> updateSkippedVersion() {
    return domain().stringValue(key(updateSkippedVersionKey));
}
bool hasCompletedOnboarding() {
    return boolOr(hasCompletedOnboardingKey, false);
}
QString activeModeKey() {
    return stringOr(activeModeKeyKey, QStringLiteral("default"));
}
bool aneLoadAttemptInFlight() {
    return boolOr(aneLoadAttemptInFlightKey, false);
}

std::optional<double> duckedOriginalVolume() {
    const QString k = key(duckedOriginalVolumeKey);
    if (!domain().contains(k))
        return std::nullopt;
    return domain().doubleValue(k);
}

QString duckedOutputDevice() {
    return stringOr(duckedOutputDeviceKey, QString());
}

std::optional<QString> lastSeenVersion() {
    return domain().stringValue(key(lastSeenVersionKey));
}
bool whatsNewNeverShow() {
    return boolOr(whatsNewNeverShowKey, false);
}
bool hasSeenBackgroundNotice() {
    return boolOr(hasSeenBackgroundNoticeKey, false);
}
bool panelCoordsShifted320() {
    return boolOr(panelCoordsShifted320Key, false);
}
bool linuxReadKeyboards() {
    return boolOr(linuxReadKeyboardsKey, false);
}

} // namespace PreferenceKeys
