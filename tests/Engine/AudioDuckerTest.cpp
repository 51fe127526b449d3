/*
 * Checks that the audio ducker lowers the default output's volume for a take and puts it back
 * afterwards. It runs first against a fake volume control and then against real null sinks on a
 * test sound server. Duck and restore return before their work is done, so each test calls
 * waitForWork before it reads volumes or the stored preferences. The ducker keeps the original
 * volume and the lowered device in preferences, and restore and recoverAfterCrash read them back;
 * the tests check those keys are set while ducked and cleared afterwards.
 */
#include "Engine/AudioDucker.h"
#include "../Platform/FakeOutputVolume.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Platform/OutputVolume.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QRegularExpression>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Turns a preference key's C string into the QString form that Preferences::set and remove take.
QString key(const char* name) {
    return QLatin1String(name);
}

class AudioDuckerTest : public TestEnvironment {
protected:
    // Every test starts with the speakers as the default output at 0.8 and the headphones at 0.5;
    // the expected figures below are derived from these.
    void SetUp() override {
        TestEnvironment::SetUp();
        volume.defaultName = QStringLiteral("speakers");
        volume.volumes = {{QStringLiteral("speakers"), 0.8f}, {QStringLiteral("headphones"), 0.5f}};
    }
    Preferences& preferences() { return Preferences::standard(); }

    // The fake the ducker reads and writes; tests change its default, volumes and writeStatus
    // between steps.
    FakeOutputVolume volume;
};

// A sound server that answers only once let go (or after two seconds, so that a caller waiting
// for it fails instead of hanging).
class HeldOutputVolume final : public OutputVolume {
public:
    // Each call is forwarded to inner once wait returns, so the fake's state is still what changes
    // and only the timing is held back.
    explicit HeldOutputVolume(OutputVolume& inner) : m_inner(inner) {}
    std::optional<QString> defaultOutput() override {
        wait();
        return m_inner.defaultOutput();
    }
    std::optional<float> volume(const QString& output) override {
        wait();
        return m_inner.volume(output);
    }
    int setVolume(const QString& output, float volume) override {
        wait();
        return m_inner.setVolume(output, volume);
    }
    // Clears answered together with setting the hold, so a later false reading means no call got
    // past wait since this hold began.
    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
        answered = false;
    }
    // The flag is cleared under the lock before notifying, so a waiter that wakes sees the release
    // and cannot miss the notice.
    void letGo() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_condition.notify_all();
    }
    // Set by every forwarded call once it gets past wait, whether released or timed out; it is
    // read from the test thread, hence atomic.
    std::atomic<bool> answered{false};

private:
    void wait() {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wake-ups. The two-second limit lets the call go
        // through anyway, so a ducker that waits on the server makes the test fail instead of
        // hanging.
        m_condition.wait_for(lock, std::chrono::seconds(2), [this] { return !m_held; });
        answered = true;
    }
    OutputVolume& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_held = false;
};

TEST_F(AudioDuckerTest, DuckAndRestoreReturnBeforeTheSoundServerAnswers) {
    HeldOutputVolume held(volume);
    AudioDucker ducker(held);
    held.hold();
    ducker.duck();
    // Checked right after duck returns: had duck called the server on this thread, it would have
    // blocked here and set answered.
    EXPECT_FALSE(held.answered) << "the take waited for the sound server";
    held.letGo();
    ducker.waitForWork();
    // At the default quarter level, 0.8 becomes 0.2; the stored original is compared as the double
    // of the float 0.8f.
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.2f);
    EXPECT_EQ(PreferenceKeys::duckedOriginalVolume(), std::optional<double>(0.8f));

    held.hold();
    ducker.restore();
    EXPECT_FALSE(held.answered) << "the end of the take waited for the sound server";
    held.letGo();
    ducker.waitForWork();
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.8f);
    // After restore, both the stored volume and the stored device are cleared.
    EXPECT_FALSE(PreferenceKeys::duckedOriginalVolume());
    EXPECT_EQ(PreferenceKeys::duckedOutputDevice(), QString());
}

TEST_F(AudioDuckerTest, TheDuckLevelIsClampedAndTheVolumeComesBackAfterwards) {
    struct Case {
        const char* name;
        std::optional<double> level;
        float during;
    };
    // The expected volume is 0.8 times the clamped level: 0.8×0.25=0.2, 0.8×0.5=0.4, 2.0 clamps to
    // 0.9 giving 0.72, and −1 clamps to 0, which is silence. An absent key means the default
    // quarter.
    const Case cases[] = {{"default quarter", std::nullopt, 0.2f},
                          {"half", 0.5, 0.4f},
                          {"above the limit acts as 0.9", 2.0, 0.72f},
                          {"negative acts as silence", -1.0, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.level)
            preferences().set(key(PreferenceKeys::duckLevelKey), *c.level);
        else
            preferences().remove(key(PreferenceKeys::duckLevelKey));
        // Reset so each case starts from 0.8 even if the previous case's restore went wrong, and
        // each case gets a ducker of its own.
        volume.volumes[QStringLiteral("speakers")] = 0.8f;
        AudioDucker ducker(volume);
        ducker.duck();
        ducker.waitForWork();
        EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], c.during);
        EXPECT_EQ(PreferenceKeys::duckedOriginalVolume(), std::optional<double>(0.8f));
        EXPECT_EQ(PreferenceKeys::duckedOutputDevice(), QStringLiteral("speakers"));
        ducker.restore();
        ducker.waitForWork();
        EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.8f);
        EXPECT_FALSE(PreferenceKeys::duckedOriginalVolume());
        EXPECT_EQ(PreferenceKeys::duckedOutputDevice(), QString());
    }
}

TEST_F(AudioDuckerTest, NothingHappensWhenDisabledAlreadyDuckedOrTheWriteFails) {
    AudioDucker ducker(volume);
    // With ducking switched off in preferences, duck makes no write at all.
    preferences().set(key(PreferenceKeys::duckOtherAudioKey), false);
    ducker.duck();
    ducker.waitForWork();
    EXPECT_EQ(volume.writes, 0);
    preferences().remove(key(PreferenceKeys::duckOtherAudioKey));

    // A failing write leaves the ducker unsaved and no original volume stored.
    volume.writeStatus = -1;
    ducker.duck();
    ducker.waitForWork();
    EXPECT_FALSE(ducker.saved());
    EXPECT_FALSE(PreferenceKeys::duckedOriginalVolume());
    volume.writeStatus = 0;

    // If the second duck acted, it would lower 0.2 to 0.05; the volume staying at 0.2 shows the
    // call is ignored while already ducked.
    ducker.duck();
    ducker.waitForWork();
    ducker.duck();
    ducker.waitForWork();
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.2f)
        << "a second duck does not lower further";
    ducker.restore();
    ducker.waitForWork();
    // A restore with nothing ducked must make no further write.
    const int writes = volume.writes;
    ducker.restore();
    ducker.waitForWork();
    EXPECT_EQ(volume.writes, writes);
}

TEST_F(AudioDuckerTest, RestorePutsBackTheLoweredDeviceAndNeverLowersIt) {
    AudioDucker ducker(volume);
    ducker.duck();
    ducker.waitForWork();
    // The user switches to headphones meanwhile: the speakers still get their volume back.
    volume.defaultName = QStringLiteral("headphones");
    ducker.restore();
    ducker.waitForWork();
    // The speakers go back to 0.8 and the new default, the headphones, stays at 0.5, because
    // restore targets the stored device and not the current default.
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.8f);
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("headphones")], 0.5f);

    volume.defaultName = QStringLiteral("speakers");
    ducker.duck();
    ducker.waitForWork();
    volume.volumes[QStringLiteral("speakers")] = 0.95f; // turned up by hand during the take
    ducker.restore();
    ducker.waitForWork();
    // Restore only raises: 0.95 is at or above the stored 0.8, so the volume is left alone and the
    // skip is logged with both figures.
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.95f);
    EXPECT_TRUE(
        logText().contains(QStringLiteral("duck: restore skipped — volume 0.95 already at or above 0.8")));

    ducker.duck();
    ducker.waitForWork();
    // With the speakers gone from the fake's volumes, restore finds no device to raise; it logs
    // the skip and still ends with nothing saved.
    volume.volumes.erase(QStringLiteral("speakers"));
    ducker.restore();
    ducker.waitForWork();
    EXPECT_FALSE(ducker.saved());
    EXPECT_TRUE(logText().contains(QStringLiteral("duck: restore skipped — device speakers gone")));
}

TEST_F(AudioDuckerTest, VolumeFiguresAreLoggedOnlyWhenIncognitoWasOffBothTimes) {
    AudioDucker ducker(volume);
    // At 1.0, the default quarter gives 0.25, and both figures appear in the duck line and the
    // restore line.
    volume.volumes[QStringLiteral("speakers")] = 1.0f;
    ducker.duck();
    ducker.waitForWork();
    ducker.restore();
    ducker.waitForWork();
    QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("duck: 1.0 → 0.25 on device speakers")));
    EXPECT_TRUE(log.contains(QStringLiteral("duck: restored 1.0 (was 0.25)")));

    // Incognito is on at duck time and off at restore, so figures must be missing from both lines,
    // since they are logged only when incognito was off both times.
    preferences().set(key(PreferenceKeys::incognitoModeKey), true);
    volume.volumes[QStringLiteral("speakers")] = 0.6f;
    ducker.duck();
    ducker.waitForWork();
    preferences().set(key(PreferenceKeys::incognitoModeKey), false);
    ducker.restore();
    ducker.waitForWork();
    log = logText();
    // The figure itself, not the digits inside a time stamp of the log's lines.
    static const QRegularExpression figure(QStringLiteral("(?<![\\d.:])0\\.6(?!\\d)"));
    // The lookbehind rejects a 0.6 that follows a digit, dot or colon, and the lookahead rejects
    // one followed by a digit, so text such as 10.6 or 0.65 does not match.
    EXPECT_FALSE(log.contains(figure)) << log.toStdString();
    // The volume is still restored; only its logging is held back.
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.6f);
}

TEST_F(AudioDuckerTest, RecoveryRaisesOnlyTheOutputThatWasLowered) {
    struct Case {
        const char* name;
        std::optional<double> stored;
        const char* device; // nullptr: stored without its output, as an older version did
        float speakersAfter;
        float headphonesAfter;
    };
    // The default output is now the headphones, at 0.5; the speakers stand at 0.8.
    const Case cases[] = {
        {"lowered speakers come back, headphones untouched", 0.9, "speakers", 0.9f, 0.5f},
        {"never lowers", 0.3, "speakers", 0.8f, 0.5f},
        {"an output that is gone is left alone", 0.9, "hdmi", 0.8f, 0.5f},
        {"without its output nothing is raised", 0.9, nullptr, 0.8f, 0.5f},
        {"out of range", 1.5, "speakers", 0.8f, 0.5f},
        {"nothing stored", std::nullopt, "speakers", 0.8f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volume.defaultName = QStringLiteral("headphones");
        volume.volumes = {{QStringLiteral("speakers"), 0.8f}, {QStringLiteral("headphones"), 0.5f}};
        // Keys are only set here, never removed. Each case's closing expectations check that
        // recovery cleared both keys, and that is what lets the next case start without them,
        // which the nullptr-device case relies on.
        if (c.stored)
            preferences().set(key(PreferenceKeys::duckedOriginalVolumeKey), *c.stored);
        if (c.device)
            preferences().set(key(PreferenceKeys::duckedOutputDeviceKey), std::string(c.device));
        AudioDucker ducker(volume);
        // The volumes are read right after recovery, without waitForWork.
        ducker.recoverAfterCrash();
        // Only the stored device is raised, and only to a stored value in range that is above its
        // current volume. 0.9 over 0.8 raises the speakers, 0.3 does not lower them, 1.5 is
        // rejected, and a missing device or volume raises nothing. The headphones stay at 0.5 in
        // every case.
        EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], c.speakersAfter);
        EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("headphones")], c.headphonesAfter);
        EXPECT_FALSE(PreferenceKeys::duckedOriginalVolume());
        EXPECT_EQ(PreferenceKeys::duckedOutputDevice(), QString());
    }
}

// The same against the test server's null sinks.
class AudioDuckerServerTest : public TestEnvironment {
protected:
    // Skips when no test server runs. Otherwise it loads two null sinks named from a random shared
    // stem so they clash with no other sinks, keeps their module ids for TearDown, remembers the
    // old default and makes the first sink the default.
    void SetUp() override {
        TestEnvironment::SetUp();
        SKIP_WITHOUT_PULSE_SERVER();
        const QString stem = QStringLiteral("duck_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        for (QString* sink : {&first, &second}) {
            *sink = stem + (sink == &first ? QStringLiteral("_a") : QStringLiteral("_b"));
            const auto module =
                PulseTestServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                        QStringLiteral("sink_name=") + *sink});
            ASSERT_TRUE(module);
            modules << *module;
        }
        // An empty string when the query fails, which TearDown takes to mean there is no default
        // to put back.
        previousDefault = PulseTestServer::pactl({QStringLiteral("get-default-sink")}).value_or(QString());
        ASSERT_TRUE(PulseTestServer::setDefaultSink(first));
    }
    // Puts the default back first, then unloads every module recorded in modules, which holds only
    // the sinks SetUp actually loaded.
    void TearDown() override {
        if (!previousDefault.isEmpty())
            PulseTestServer::setDefaultSink(previousDefault);
        for (const QString& module : modules)
            PulseTestServer::pactl({QStringLiteral("unload-module"), module});
        TestEnvironment::TearDown();
    }

    QString first, second, previousDefault;
    QStringList modules;
};

TEST_F(AudioDuckerServerTest, TheDefaultSinkIsLoweredDuringTheTakeAndRestoredAfter) {
    ASSERT_TRUE(PulseTestServer::setSinkVolume(first, 0.8f));
    AudioDucker ducker(OutputVolume::standard());
    ducker.duck();
    ducker.waitForWork();
    // On the real sink, 0.8 at the default quarter becomes 0.2, allowing for the server's
    // rounding.
    EXPECT_NEAR(*PulseTestServer::sinkVolume(first), 0.2, 0.001);
    // Switching outputs mid-take still restores the one that was lowered.
    ASSERT_TRUE(PulseTestServer::setSinkVolume(second, 0.5f));
    ASSERT_TRUE(PulseTestServer::setDefaultSink(second));
    ducker.restore();
    ducker.waitForWork();
    EXPECT_NEAR(*PulseTestServer::sinkVolume(first), 0.8, 0.001);
    EXPECT_NEAR(*PulseTestServer::sinkVolume(second), 0.5, 0.001);
}

TEST_F(AudioDuckerServerTest, AVolumeLeftLoweredByACrashComesBackAtTheNextLaunch) {
    ASSERT_TRUE(PulseTestServer::setSinkVolume(first, 0.8f));
    {
        // Destroying the ducker without a restore leaves the sink at 0.2, as the check below
        // shows, and the next ducker's recovery still finds what to restore.
        AudioDucker crashed(OutputVolume::standard());
        crashed.duck(); // and never restores: the process "dies"
        crashed.waitForWork();
    }
    EXPECT_NEAR(*PulseTestServer::sinkVolume(first), 0.2, 0.001);
    // Meanwhile another output became the default.
    ASSERT_TRUE(PulseTestServer::setSinkVolume(second, 0.3f));
    ASSERT_TRUE(PulseTestServer::setDefaultSink(second));
    AudioDucker nextLaunch(OutputVolume::standard());
    // Recovery raises the first sink, the one that was lowered, not the new default, and removes
    // the stored volume key.
    nextLaunch.recoverAfterCrash();
    EXPECT_NEAR(*PulseTestServer::sinkVolume(first), 0.8, 0.001);
    EXPECT_NEAR(*PulseTestServer::sinkVolume(second), 0.3, 0.001);
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::duckedOriginalVolumeKey)));
}

} // namespace
