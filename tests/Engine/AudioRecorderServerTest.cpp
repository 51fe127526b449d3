// The recorder against the test PulseAudio server: real streams from pipe sources whose sound the
// test writes.
#include "Engine/AudioRecorder.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QUuid>

namespace {

QString uniqueName(const char* stem) {
    return QLatin1String(stem) + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(8);
}

class AudioRecorderServerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        SKIP_WITHOUT_PULSE_SERVER();
    }

    // Makes the microphone the one a take records from.
    void choose(const TestMicrophone& mic) {
        Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey),
                                    mic.name().toStdString());
    }

    static bool waitForFrames(AudioRecorder& recorder, qint64 frames) {
        return waitUntil([&] { return recorder.statsSnapshot().frames >= frames; });
    }

    // Until no more frames arrive for 100 ms.
    static void waitUntilSettled(AudioRecorder& recorder) {
        qint64 last = -1;
        while (recorder.statsSnapshot().frames != last) {
            last = recorder.statsSnapshot().frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

struct FormatCase {
    const char* name;
    int rate;
    int channels;
    double frequency;
    const char* capturedFormat;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class CapturedFormats : public AudioRecorderServerTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CapturedFormats, ASineComesOutAt16kHzMonoWithItsLevelAndFrequency) {
    const FormatCase c = GetParam();
    TestMicrophone mic({uniqueName("mic"), c.rate, c.channels});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    ASSERT_TRUE(recorder.start());
    EXPECT_EQ(recorder.activeDeviceName(), QStringLiteral("Test Microphone · Virtual"));

    const double amplitude = 0.05;
    ASSERT_TRUE(mic.write(mic.sine(c.frequency, amplitude, 1.0)));
    // The resampler holds back some milliseconds that only an end of stream would flush; how much
    // depends on how the server splits the reads.
    ASSERT_TRUE(waitForFrames(recorder, 15500)) << "frames " << recorder.statsSnapshot().frames;
    waitUntilSettled(recorder);
    const float liveLevel = recorder.levels().recentMax(3);
    const std::vector<float> samples = recorder.stop();
    const AudioRecorder::Stats stats = recorder.statsSnapshot();

    EXPECT_GE(samples.size(), 15500u);
    EXPECT_LE(samples.size(), 16000u);
    EXPECT_EQ(stats.frames, static_cast<qint64>(samples.size()));
    EXPECT_GT(stats.buffers, 0);
    EXPECT_EQ(stats.converterErrors, 0);
    EXPECT_EQ(stats.renderErrors, 0);
    EXPECT_EQ(stats.oversized, 0);
    EXPECT_FALSE(stats.hitCap);
    EXPECT_EQ(stats.capturedFormat, QLatin1String(c.capturedFormat));
    // Skip the resampler's settling at the start.
    const std::span<const float> steady(samples.data() + 800, samples.size() - 800);
    EXPECT_NEAR(rms(steady), amplitude / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(frequency(steady, 16000), c.frequency, c.frequency * 0.005);
    // The live level is the RMS times 6 of the newest reads; a short last read of a sine may land
    // a little off its mean.
    EXPECT_NEAR(liveLevel, amplitude / std::sqrt(2.0) * 6, 0.1);
    EXPECT_EQ(recorder.levels().recentMax(120), 0.0f) << "the level ring is cleared when the take ends";
}

INSTANTIATE_TEST_SUITE_P(Microphones, CapturedFormats,
                         ::testing::Values(FormatCase{"mono16k", 16000, 1, 440, "16000 Hz / 1 ch"},
                                           FormatCase{"stereo48k", 48000, 2, 1000, "48000 Hz / 2 ch"},
                                           FormatCase{"stereo44k1", 44100, 2, 3000, "44100 Hz / 2 ch"},
                                           FormatCase{"fourChannels48k", 48000, 4, 700, "48000 Hz / 2 ch"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioRecorderServerTest, ADeviceThatDeliversNothingGivesAnEmptyTakeWithoutErrors) {
    TestMicrophone mic({uniqueName("silentmic")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    ASSERT_TRUE(recorder.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.stop().empty());
    const AudioRecorder::Stats stats = recorder.statsSnapshot();
    EXPECT_EQ(stats.buffers, 0);
    EXPECT_EQ(stats.capturedFormat, QString());
}

TEST_F(AudioRecorderServerTest, AtTheCapTheCrossingBufferStaysWholeAndLaterAudioIsDroppedWhileLevelsGoOn) {
    TestMicrophone mic({uniqueName("capmic")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    const qint64 cap = 8000;
    AudioRecorder recorder(AudioInputDevices(), cap);
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(mic.write(mic.sine(440, 0.01, 1.0)));
    ASSERT_TRUE(waitUntil([&] { return recorder.statsSnapshot().hitCap; }));
    // After the cap, loud audio still moves the live level.
    ASSERT_TRUE(mic.write(mic.sine(440, 0.5, 0.3)));
    EXPECT_TRUE(waitUntil([&] { return recorder.levels().recentMax(3) == 1.0f; }));
    const std::vector<float> samples = recorder.stop();
    EXPECT_GE(static_cast<qint64>(samples.size()), cap);
    EXPECT_LT(static_cast<qint64>(samples.size()), cap + AudioRecorder::bufferFrames);
    EXPECT_LT(rms(samples), 0.01) << "nothing of the loud audio after the cap was kept";
    EXPECT_TRUE(recorder.statsSnapshot().hitCap);
}

TEST_F(AudioRecorderServerTest, ADeviceUnpluggedAfterAudioEndsTheTakeWithWhatWasRecorded) {
    TestMicrophone mic({uniqueName("unplugmic")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    // As the take's owner does: the notice ends the take.
    std::vector<float> samples;
    int configurationChanges = 0;
    recorder.onConfigurationChange = [&] {
        ++configurationChanges;
        samples = recorder.stop();
    };
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(mic.write(mic.sine(440, 0.1, 0.5)));
    ASSERT_TRUE(waitForFrames(recorder, 7800));
    mic.unplug();
    ASSERT_TRUE(waitUntil([&] { return configurationChanges > 0; }));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_GE(samples.size(), 7800u);
    EXPECT_NEAR(rms(samples), 0.1 / std::sqrt(2.0), 0.005);
    EXPECT_TRUE(
        logText().contains(QStringLiteral("input device changed mid-take — finishing with buffered audio")));
    // Later notices of the same change find the take over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QCoreApplication::processEvents();
    EXPECT_EQ(configurationChanges, 1);
}

TEST_F(AudioRecorderServerTest, ADeviceUnpluggedBeforeAnyAudioReopensTheDefaultInputOnce) {
    TestMicrophone mic({uniqueName("earlymic"), 16000, 1, QStringLiteral("Early Microphone")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    int configurationChanges = 0;
    recorder.onConfigurationChange = [&] { ++configurationChanges; };
    ASSERT_TRUE(recorder.start());
    EXPECT_EQ(recorder.activeDeviceName(), QStringLiteral("Early Microphone · Virtual"));
    mic.unplug();
    // The picked device is gone: the take goes on from the server's default input.
    ASSERT_TRUE(waitUntil(
        [&] { return recorder.activeDeviceName() != QStringLiteral("Early Microphone · Virtual"); }));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(configurationChanges, 0);
    EXPECT_TRUE(
        logText().contains(QStringLiteral("input device changed before any audio — restarting capture")));
    recorder.stop();
}

// Without another microphone the server's default source is the speakers' monitor: the restart
// must not move the take onto it.
TEST_F(AudioRecorderServerTest, ADeviceUnpluggedBeforeAnyAudioWithNoOtherInputEndsTheTake) {
    const WithoutMicrophones noOtherMicrophone;
    ASSERT_TRUE(noOtherMicrophone.isDone());
    TestMicrophone mic({uniqueName("onlymic")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    int configurationChanges = 0;
    recorder.onConfigurationChange = [&] { ++configurationChanges; };
    ASSERT_TRUE(recorder.start());
    mic.unplug();
    ASSERT_TRUE(waitUntil([&] { return configurationChanges > 0; }));
    EXPECT_EQ(recorder.activeDeviceName(), QString()) << "no device was found to go on with";
    EXPECT_TRUE(logText().contains(QStringLiteral("restart failed")));
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_EQ(recorder.statsSnapshot().buffers, 0);
}

TEST_F(AudioRecorderServerTest, StartWhileRecordingAndStopWhileIdleChangeNothing) {
    TestMicrophone mic({uniqueName("twicemic")});
    ASSERT_TRUE(mic.isLoaded());
    choose(mic);
    AudioRecorder recorder;
    EXPECT_TRUE(recorder.stop().empty());
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(mic.write(mic.sine(440, 0.1, 0.25)));
    ASSERT_TRUE(waitForFrames(recorder, 3900));
    ASSERT_TRUE(recorder.start());
    EXPECT_GE(recorder.statsSnapshot().frames, 3900) << "a second start keeps the take";
    const std::vector<float> samples = recorder.stop();
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_EQ(recorder.statsSnapshot().frames, static_cast<qint64>(samples.size()))
        << "the last take's statistics stay after stop";
}

} // namespace
