#include "Harness/AppProcessTest.h"
#include "Harness/PulseTestServer.h"

#include <gtest/gtest.h>

namespace {

// The application as a process against the test sound server: what its launch steps and its
// state observer do to the preferences, the server's volumes and its streams.
class LaunchServicesTest : public AppProcessTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PULSE_SERVER();
        AppProcessTest::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped())
            AppProcessTest::TearDown();
    }

    QProcess* launchWithHooks() {
        Launch options;
        options.hooks = true;
        return launchApp({}, options);
    }

    // Whether the server has a playback stream of this process.
    static bool playing(QProcess* app) {
        const auto inputs = PulseTestServer::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
        return inputs &&
               inputs->contains(QStringLiteral("application.process.id = \"%1\"").arg(app->processId()));
    }
};

} // namespace

// A previous run that crashed while loading a model on the accelerator it forced, and left the
// speaker lowered: this launch resets the compute choice and raises that speaker again.
TEST_F(LaunchServicesTest, LaunchUndoesACrashedAcceleratorLoadAndALoweredVolume) {
    ASSERT_TRUE(PulseTestServer::setSinkVolume(QStringLiteral("testspeaker"), 0.2f));
    writePrefs({{"hasCompletedOnboarding", true},
                {"aneLoadAttemptInFlight", true},
                {"computeUnits", "neuralEngine"},
                {"duckedOriginalVolume", 0.8},
                {"duckedOutputDevice", "testspeaker"}});
    QProcess* app = launchWithHooks();
    const QStringList lines = logUntil(QStringLiteral("launch: 16"));
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "previous launch crashed preparing models on the neural accelerator — compute reset to Automatic")));
    const nlohmann::json stored = prefs();
    EXPECT_EQ(stored.value("computeUnits", ""), "auto");
    EXPECT_FALSE(stored.contains("aneLoadAttemptInFlight"));
    EXPECT_FALSE(stored.contains("duckedOriginalVolume"));
    EXPECT_FALSE(stored.contains("duckedOutputDevice"));
    const std::optional<float> volume = PulseTestServer::sinkVolume(QStringLiteral("testspeaker"));
    ASSERT_TRUE(volume);
    EXPECT_NEAR(*volume, 0.8f, 0.01f);
    EXPECT_EQ(terminate(app), 0);
    PulseTestServer::setSinkVolume(QStringLiteral("testspeaker"), 1.0f);
}

// The HUD's waveform reads the very ring the take recorder fills from the microphone, and the
// start of a recording plays its sound through the sound server.
TEST_F(LaunchServicesTest, TheWaveformFollowsTheTakeRecorderAndRecordingPlaysItsSound) {
    TestMicrophone microphone({.name = QStringLiteral("launchmic")});
    ASSERT_TRUE(microphone.isLoaded());
    writePrefs({{"hasCompletedOnboarding", true}, {"inputDeviceUID", "launchmic"}});
    QProcess* app = launchWithHooks();
    logUntil(QStringLiteral("launch: 16"));
    EXPECT_EQ(send(QStringLiteral("wave")), QStringLiteral("0"));

    ASSERT_EQ(send(QStringLiteral("record start")), QStringLiteral("ok"));
    const std::vector<float> tone = microphone.sine(440, 0.8, 1.0);
    const std::vector<float> silence(tone.size(), 0.0f);
    ASSERT_TRUE(microphone.write(tone));
    EXPECT_TRUE(waitFor([&] { return send(QStringLiteral("wave")).toDouble() > 0.3; }, 10000))
        << "the waveform's level: " << send(QStringLiteral("wave")).toStdString();
    ASSERT_TRUE(microphone.write(silence));
    EXPECT_TRUE(waitFor([&] { return send(QStringLiteral("wave")).toDouble() < 0.05; }, 10000))
        << "the waveform follows the sound down: " << send(QStringLiteral("wave")).toStdString();
    EXPECT_EQ(send(QStringLiteral("record stop")), QStringLiteral("ok"));

    EXPECT_FALSE(playing(app));
    EXPECT_EQ(send(QStringLiteral("state recording")), QStringLiteral("ok"));
    // Generous: the sanitizer build starts a player slowly.
    EXPECT_TRUE(waitFor([&] { return playing(app); }, 30000)) << "the start sound plays";
    EXPECT_EQ(terminate(app), 0);
}
