#pragma once

#include <QString>
#include <optional>

// Every preference key of the application's domain with its type, default, clamp and reader
// rule, in one place. Readers read the application's domain at the moment of use (a change takes
// effect at the next use) and never cache.
namespace PreferenceKeys {

// Key names, as stored.
inline constexpr char hudStyleKey[] = "hudStyle";
inline constexpr char holdOptionToTalkKey[] = "holdOptionToTalk";
inline constexpr char recordingViewEnabledKey[] = "recordingViewEnabled";
inline constexpr char hudAlwaysVisibleKey[] = "hudAlwaysVisible";
inline constexpr char autoCheckUpdatesKey[] = "autoCheckUpdates";
inline constexpr char inputDeviceUIDKey[] = "inputDeviceUID";
inline constexpr char enableSoundEffectsKey[] = "enableSoundEffects";
inline constexpr char soundSetKey[] = "soundSet";
inline constexpr char soundEffectsVolumeKey[] = "soundEffectsVolume";
inline constexpr char showApplicationInDockKey[] = "showApplicationInDock";
inline constexpr char duckOtherAudioKey[] = "duckOtherAudio";
inline constexpr char duckLevelKey[] = "duckLevel";
inline constexpr char holdOptionArmDelayKey[] = "holdOptionArmDelay";
inline constexpr char speechGateLevelKey[] = "speechGateLevel";
inline constexpr char historyRetentionDaysKey[] = "historyRetentionDays";
inline constexpr char appearanceKey[] = "appearance";
inline constexpr char incognitoModeKey[] = "incognitoMode";
inline constexpr char computeUnitsKey[] = "computeUnits";
inline constexpr char readAloudSpeedKey[] = "readAloudSpeed";
inline constexpr char agentPanelPlacementKey[] = "agentPanelPlacement";
inline constexpr char agentShowPlansKey[] = "agentShowPlans";
inline constexpr char agentShowQuestionsKey[] = "agentShowQuestions";
inline constexpr char agentShowPermissionsKey[] = "agentShowPermissions";
inline constexpr char agentShowFinishedKey[] = "agentShowFinished";
inline constexpr char agentYieldSecondsKey[] = "agentYieldSeconds";
inline constexpr char agentPanelXKey[] = "agentPanelX";
inline constexpr char agentPanelYKey[] = "agentPanelY";
inline constexpr char recordingViewCoordinateXKey[] = "recordingViewCoordinateX";
inline constexpr char recordingViewCoordinateYKey[] = "recordingViewCoordinateY";
inline constexpr char modesListWidthKey[] = "modesListWidth";
inline constexpr char updateSkippedVersionKey[] = "updateSkippedVersion";
inline constexpr char hasCompletedOnboardingKey[] = "hasCompletedOnboarding";
// An object from shortcut name to its text ("Ctrl+Alt+space"); read by HotkeyRecorder.
inline constexpr char globalShortcutsKey[] = "globalShortcuts";
// Keys of other areas that live in the same domain.
inline constexpr char activeModeKeyKey[] = "activeModeKey";
inline constexpr char appFolderDirectoryKey[] = "appFolderDirectory";
inline constexpr char aneLoadAttemptInFlightKey[] = "aneLoadAttemptInFlight";
inline constexpr char duckedOriginalVolumeKey[] = "duckedOriginalVolume";
// The output whose volume "duckedOriginalVolume" belongs to.
inline constexpr char duckedOutputDeviceKey[] = "duckedOutputDevice";
inline constexpr char lastSeenVersionKey[] = "lastSeenVersion";
inline constexpr char whatsNewNeverShowKey[] = "whatsNewNeverShow";
inline constexpr char hasSeenBackgroundNoticeKey[] = "hasSeenBackgroundNotice";
inline constexpr char panelCoordsShifted320Key[] = "panelCoordsShifted320";
// Linux only: hold-Alt and Escape read from the keyboards' devices where the desktop tells of no
// keys (Wayland). The user's choice; absent is off.
inline constexpr char linuxReadKeyboardsKey[] = "linuxReadKeyboards";

// Recording indicator: "pill", "panel" or "notch"; absent or any other value is "pill".
QString hudStyle();
bool holdOptionToTalk();
bool recordingViewEnabled();
bool hudAlwaysVisible();
bool autoCheckUpdates();
// Empty (also when absent) means the automatic choice.
QString inputDeviceUID();
bool enableSoundEffects();
// The stored id as is; a set that does not exist falls back to "classic" where sets are looked up.
QString soundSet();
float soundEffectsVolume(); // 0.6, clamped to 0...1
bool showApplicationInDock();
bool duckOtherAudio();
float duckLevel();             // 0.25, clamped to 0...0.9
double holdOptionArmDelay();   // seconds, 0.15, clamped to 0...1
float speechGateLevel();       // 0.02, clamped to 0...0.5
qint64 historyRetentionDays(); // 0; 0 or less keeps everything
// "system", "light" or "dark" as stored; absent reads as "system".
QString appearance();
bool incognitoMode();
// "auto", "neuralEngine" or "cpuAndGPU"; absent or any other value is "auto".
QString computeUnits();
double readAloudSpeed(); // 1.0 when absent, not a number, or 0 or less; no other clamp
// "corner", "notch" or "center"; absent or any other value is "corner".
QString agentPanelPlacement();
bool agentShowPlans();
bool agentShowQuestions();
bool agentShowPermissions();
bool agentShowFinished();
double agentYieldSeconds(); // absent, 0 or negative means 45
double agentPanelX();       // 0 when absent; both 0 means nothing remembered
double agentPanelY();
double recordingViewCoordinateX();
double recordingViewCoordinateY();
double modesListWidth(); // 190
std::optional<QString> updateSkippedVersion();
bool hasCompletedOnboarding();
QString activeModeKey(); // "default" when absent
bool aneLoadAttemptInFlight();
std::optional<double> duckedOriginalVolume();
QString duckedOutputDevice(); // empty when absent
std::optional<QString> lastSeenVersion();
bool whatsNewNeverShow();
bool hasSeenBackgroundNotice();
bool panelCoordsShifted320();
bool linuxReadKeyboards(); // false when absent

} // namespace PreferenceKeys
