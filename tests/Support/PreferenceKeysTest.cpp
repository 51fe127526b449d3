#include "Support/PreferenceKeys.h"
#include "HUD/HUDController.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <functional>
#include <gtest/gtest.h>
#include <variant>

using Json = nlohmann::json;
namespace K = PreferenceKeys;

namespace {

using Reading = std::variant<bool, double, qint64, QString, std::optional<QString>, std::optional<double>>;

// One row per reader: the key, what it reads with the key absent, then stored values and what
// each reads as (clamps, fallbacks and conversions).
struct KeyCase {
    const char* key;
    std::function<Reading()> read;
    Reading absent;
    std::vector<std::pair<Json, Reading>> stored;
};

QString s(const char* text) {
    return QString::fromUtf8(text);
}
double f(float v) {
    return static_cast<double>(v);
}

std::vector<KeyCase> keyCases() {
    return {
        {K::hudStyleKey,
         [] { return K::hudStyle(); },
         s("pill"),
         {{"panel", s("panel")},
          {"notch", s("notch")},
          {"Panel", s("pill")},
          {"bubble", s("pill")},
          {3, s("pill")}}},
        {K::holdOptionToTalkKey, [] { return K::holdOptionToTalk(); }, true, {{false, false}, {true, true}}},
        {K::recordingViewEnabledKey, [] { return K::recordingViewEnabled(); }, true, {{false, false}}},
        {K::hudAlwaysVisibleKey, [] { return K::hudAlwaysVisible(); }, false, {{true, true}}},
        {K::autoCheckUpdatesKey, [] { return K::autoCheckUpdates(); }, true, {{false, false}}},
        {K::inputDeviceUIDKey,
         [] { return K::inputDeviceUID(); },
         s(""),
         {{"alsa_input.usb", s("alsa_input.usb")}}},
        {K::enableSoundEffectsKey, [] { return K::enableSoundEffects(); }, true, {{false, false}}},
        {K::soundSetKey, [] { return K::soundSet(); }, s("classic"), {{"soft", s("soft")}}},
        {K::soundEffectsVolumeKey,
         [] { return f(K::soundEffectsVolume()); },
         f(0.6f),
         {{1.7, 1.0}, {-0.5, 0.0}, {0.3, f(0.3f)}}},
        {K::showApplicationInDockKey, [] { return K::showApplicationInDock(); }, false, {{true, true}}},
        {K::duckOtherAudioKey, [] { return K::duckOtherAudio(); }, true, {{false, false}}},
        {K::duckLevelKey,
         [] { return f(K::duckLevel()); },
         f(0.25f),
         {{0.85, f(0.85f)}, {2.0, f(0.9f)}, {-1, 0.0}}},
        {K::holdOptionArmDelayKey,
         [] { return K::holdOptionArmDelay(); },
         0.15,
         {{3, 1.0}, {-2, 0.0}, {0.4, 0.4}}},
        {K::speechGateLevelKey,
         [] { return f(K::speechGateLevel()); },
         f(0.02f),
         {{0.7, 0.5}, {-0.1, 0.0}, {0.05, f(0.05f)}}},
        {K::historyRetentionDaysKey,
         [] { return K::historyRetentionDays(); },
         qint64(0),
         {{30, qint64(30)}, {-5, qint64(-5)}}},
        {K::appearanceKey, [] { return K::appearance(); }, s("system"), {{"dark", s("dark")}}},
        {K::incognitoModeKey, [] { return K::incognitoMode(); }, false, {{true, true}}},
        {K::computeUnitsKey,
         [] { return K::computeUnits(); },
         s("auto"),
         {{"neuralEngine", s("neuralEngine")}, {"cpuAndGPU", s("cpuAndGPU")}, {"gpu", s("auto")}}},
        {K::readAloudSpeedKey,
         [] { return K::readAloudSpeed(); },
         1.0,
         // 0 would divide the voice's durations by zero and a negative rate make them negative.
         {{1.2, 1.2}, {"fast", 1.0}, {"1.3", 1.0}, {5, 5.0}, {0, 1.0}, {-0.8, 1.0}, {0.05, 0.05}}},
        {K::agentPanelPlacementKey,
         [] { return K::agentPanelPlacement(); },
         s("corner"),
         {{"center", s("center")}, {"notch", s("notch")}, {"centre", s("corner")}}},
        {K::agentShowPlansKey, [] { return K::agentShowPlans(); }, true, {{false, false}}},
        {K::agentShowQuestionsKey, [] { return K::agentShowQuestions(); }, true, {{false, false}}},
        {K::agentShowPermissionsKey, [] { return K::agentShowPermissions(); }, true, {{false, false}}},
        {K::agentShowFinishedKey, [] { return K::agentShowFinished(); }, true, {{false, false}}},
        {K::agentYieldSecondsKey,
         [] { return K::agentYieldSeconds(); },
         45.0,
         {{0, 45.0}, {-10, 45.0}, {12.9, 12.9}}},
        // Window positions: absent reads as 0, and a stored value that is not a number reads as 0
        // too, so a damaged entry counts as "nothing remembered" rather than a far-away place.
        {K::agentPanelXKey, [] { return K::agentPanelX(); }, 0.0, {{120.5, 120.5}, {"left", 0.0}}},
        {K::agentPanelYKey, [] { return K::agentPanelY(); }, 0.0, {{-64.25, -64.25}, {"top", 0.0}}},
        {K::recordingViewCoordinateXKey,
         [] { return K::recordingViewCoordinateX(); },
         0.0,
         {{812, 812.0}, {"820.5", 820.5}, {"right", 0.0}}},
        {K::recordingViewCoordinateYKey,
         [] { return K::recordingViewCoordinateY(); },
         0.0,
         {{-40, -40.0}, {"below", 0.0}}},
        {K::modesListWidthKey, [] { return K::modesListWidth(); }, 190.0, {{240, 240.0}}},
        {K::updateSkippedVersionKey,
         [] { return K::updateSkippedVersion(); },
         std::optional<QString>(),
         {{"1.4.0", std::optional<QString>(s("1.4.0"))}}},
        {K::hasCompletedOnboardingKey, [] { return K::hasCompletedOnboarding(); }, false, {{true, true}}},
        {K::activeModeKeyKey,
         [] { return K::activeModeKey(); },
         s("default"),
         {{"", s("")}, {"cleanup", s("cleanup")}}},
        {K::duckedOriginalVolumeKey,
         [] { return K::duckedOriginalVolume(); },
         std::optional<double>(),
         {{0.8, std::optional<double>(0.8)}}},
        {K::duckedOutputDeviceKey,
         [] { return K::duckedOutputDevice(); },
         s(""),
         {{"alsa_output.pci", s("alsa_output.pci")}}},
        {K::aneLoadAttemptInFlightKey, [] { return K::aneLoadAttemptInFlight(); }, false, {{true, true}}},
        {K::lastSeenVersionKey,
         [] { return K::lastSeenVersion(); },
         std::optional<QString>(),
         {{"2.1.0", std::optional<QString>(s("2.1.0"))}}},
        {K::whatsNewNeverShowKey, [] { return K::whatsNewNeverShow(); }, false, {{true, true}}},
        {K::hasSeenBackgroundNoticeKey, [] { return K::hasSeenBackgroundNotice(); }, false, {{true, true}}},
        {K::panelCoordsShifted320Key, [] { return K::panelCoordsShifted320(); }, false, {{true, true}}},
    };
}

std::string describe(const Reading& r) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Quoted by Qt: `"\"" + std::string` makes g++ 12 at -O3 report a false -Wrestrict
            // inside std::string's _M_replace (GCC bug 105329).
            if constexpr (std::is_same_v<T, QString>)
                return QStringLiteral("\"%1\"").arg(v).toStdString();
            else if constexpr (std::is_same_v<T, std::optional<QString>>)
                return v ? QStringLiteral("\"%1\"").arg(*v).toStdString() : "nothing";
            else if constexpr (std::is_same_v<T, std::optional<double>>)
                return v ? std::to_string(*v) : "nothing";
            else
                return std::to_string(v);
        },
        r);
}

} // namespace

class PreferenceKeysTest : public TestEnvironment {};

TEST_F(PreferenceKeysTest, EveryKeyReadsItsDefaultClampAndFallback) {
    Preferences& p = Preferences::standard();
    for (const KeyCase& c : keyCases()) {
        const QString key = QString::fromLatin1(c.key);
        p.remove(key);
        EXPECT_EQ(describe(c.read()), describe(c.absent)) << c.key << " absent";
        for (const auto& [stored, expected] : c.stored) {
            p.set(key, stored);
            EXPECT_EQ(describe(c.read()), describe(expected)) << c.key << " stored as " << stored.dump();
        }
        // Removing a key returns the reader to its default.
        p.remove(key);
        EXPECT_EQ(describe(c.read()), describe(c.absent)) << c.key << " removed";
    }
}

TEST_F(PreferenceKeysTest, ReadersSeeAChangeAtTheirNextUse) {
    EXPECT_TRUE(HUDController::isEnabled());
    Preferences::standard().set(QStringLiteral("recordingViewEnabled"), false);
    EXPECT_FALSE(HUDController::isEnabled());
}
