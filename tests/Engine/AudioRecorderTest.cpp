// The recorder's failure paths and statistics, with a sound server in memory standing in where
// the real one cannot be made to fail on purpose.
#include "Engine/AudioRecorder.h"
#include "../Platform/FakeAudioInput.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/TestEnvironment.h"

#include <algorithm>
#include <limits>

namespace {

AudioSource makeSource(const char* name, const char* description, double rate, int channels,
                       AudioTransport transport = AudioTransport::usb) {
    return {QLatin1String(name), QLatin1String(description), transport, channels, rate, false};
}

class AudioRecorderTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        input.sourceList = {makeSource("usbmic", "Desk Mic", 48000, 2)};
        input.defaultName = QStringLiteral("usbmic");
    }

    FakeAudioInput input;
};

struct OpenFailureCase {
    const char* name;
    AudioStreamOpening::Failure failure;
    const char* description;
    const char* sentence;
    const char* logLine; // empty: nothing logged
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OpenFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenFailures : public AudioRecorderTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailures, StartFailsWithTheSentenceAndLeavesNothingOpen) {
    const OpenFailureCase c = GetParam();
    input.sourceList = {makeSource("usbmic", c.description, 48000, 2)};
    input.nextFailure = c.failure;
    input.nextStatus = -7;
    AudioRecorder recorder{AudioInputDevices(input)};
    const Result<void> started = recorder.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, 1);
    EXPECT_EQ(QString::fromStdString(started.error().sentence), QString::fromUtf8(c.sentence));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(input.isOpen());
    // A device without a name has an empty label, though the sentences call it "the microphone".
    EXPECT_EQ(recorder.activeDeviceName().isEmpty(), *c.description == '\0');
    if (*c.logLine) {
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logLine))) << logText().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, OpenFailures,
    ::testing::Values(
        OpenFailureCase{"noServer", AudioStreamOpening::Failure::noServer, "Desk Mic",
                        "Couldn’t create the audio input unit.", ""},
        OpenFailureCase{
            "deviceRefused", AudioStreamOpening::Failure::refusedDevice, "Desk Mic",
            "Couldn’t open Desk Mic · USB. Unplug and replug it, or pick another input in Settings.",
            "could not pin Desk Mic · USB: -7"},
        OpenFailureCase{"formatRefused", AudioStreamOpening::Failure::refusedFormat, "Desk Mic",
                        "Couldn’t read Desk Mic · USB’s audio format. Try another input in Settings.",
                        "Desk Mic · USB refused 48000 Hz / 2 ch: -7"},
        OpenFailureCase{
            "startFailed", AudioStreamOpening::Failure::startFailed, "Desk Mic",
            "Couldn’t start Desk Mic · USB. Unplug and replug it, or pick another input in Settings.",
            "input unit failed to start on Desk Mic · USB: -7"},
        // Without a name the picked device (named by preference) is "the microphone".
        OpenFailureCase{
            "startFailedNameless", AudioStreamOpening::Failure::startFailed, "",
            "Couldn’t start the microphone. Unplug and replug it, or pick another input in Settings.",
            "input unit failed to start on the microphone: -7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioRecorderTest, NoDeviceOrAnUnusableOneIsNoAudioInput) {
    struct Case {
        const char* name;
        std::vector<AudioSource> sources;
        const char* logLine;
    };
    const Case cases[] = {
        {"no device", {}, ""},
        {"no channels",
         {makeSource("usbmic", "Desk Mic", 48000, 0)},
         "no usable input on Desk Mic · USB (48000 Hz / 0 ch)"},
        {"no rate",
         {makeSource("usbmic", "Desk Mic", 0, 1)},
         "no usable input on Desk Mic · USB (0 Hz / 1 ch)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.sourceList = c.sources;
        AudioRecorder recorder{AudioInputDevices(input)};
        const Result<void> started = recorder.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().sentence, "No audio input available.");
        EXPECT_TRUE(input.opens.empty());
        if (*c.logLine) {
            EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logLine))) << logText().toStdString();
        }
    }
}

TEST_F(AudioRecorderTest, ADeviceWithMoreThanTwoChannelsIsOpenedWithTwo) {
    input.sourceList = {makeSource("usbmic", "Desk Mic", 48000, 6)};
    AudioRecorder recorder{AudioInputDevices(input)};
    ASSERT_TRUE(recorder.start());
    ASSERT_EQ(input.opens.size(), 1u);
    EXPECT_EQ(input.opens[0].channels, 2);
    EXPECT_EQ(input.opens[0].rate, 48000);
    input.deliver(std::vector<float>(2 * 480, 0.1f), 2);
    EXPECT_EQ(recorder.statsSnapshot().capturedFormat, QStringLiteral("48000 Hz / 2 ch"));
    recorder.stop();
}

TEST_F(AudioRecorderTest, OversizedReadsAndReadFailuresAreCountedAndLoggedOncePerTake) {
    input.sourceList = {makeSource("usbmic", "Desk Mic", 16000, 1)};
    AudioRecorder recorder{AudioInputDevices(input)};
    ASSERT_TRUE(recorder.start());
    input.deliver(std::vector<float>(4097, 0.2f), 1);
    input.deliver(std::vector<float>(4097, 0.2f), 1);
    input.deliver(std::vector<float>(4096, 0.2f), 1);
    input.failRead(-9);
    input.failRead(-9);
    const std::vector<float> samples = recorder.stop();
    const AudioRecorder::Stats stats = recorder.statsSnapshot();
    EXPECT_EQ(samples.size(), 4096u) << "4096 frames fit the buffer; 4097 are dropped";
    EXPECT_EQ(stats.oversized, 2);
    EXPECT_EQ(stats.renderErrors, 2);
    EXPECT_EQ(stats.buffers, 1);
    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("input callback asked for 4097 frames, more than 4096 — dropped")), 1);
    EXPECT_EQ(log.count(QStringLiteral("input render failed: -9")), 1);

    // The next take starts its counts, and its once-per-take lines, afresh.
    ASSERT_TRUE(recorder.start());
    EXPECT_EQ(recorder.statsSnapshot(), AudioRecorder::Stats{});
    input.failRead(-9);
    recorder.stop();
    EXPECT_EQ(logText().count(QStringLiteral("input render failed: -9")), 2);
}

TEST_F(AudioRecorderTest, DeviceChangesFollowTheGenerationAndTheRestartRule) {
    AudioRecorder recorder{AudioInputDevices(input)};
    int configurationChanges = 0;
    recorder.onConfigurationChange = [&] { ++configurationChanges; };
    ASSERT_TRUE(recorder.start());

    // A notification that finds the same format and a live device changes nothing.
    input.announceChange();
    QCoreApplication::processEvents();
    EXPECT_EQ(input.opens.size(), 1u);

    // The first change before any audio reopens the device, without telling the owner.
    input.sourceList[0].rate = 44100;
    input.announceChange();
    QCoreApplication::processEvents();
    ASSERT_EQ(input.opens.size(), 2u);
    EXPECT_EQ(input.opens[1].rate, 44100);
    EXPECT_EQ(configurationChanges, 0);

    // A second change before any audio ends the take.
    input.sourceList[0].channels = 1;
    input.announceChange();
    QCoreApplication::processEvents();
    EXPECT_EQ(input.opens.size(), 2u);
    EXPECT_EQ(configurationChanges, 1);
    recorder.stop();

    // In a new take, a change after audio arrived ends it at once.
    ASSERT_TRUE(recorder.start());
    input.deliver(std::vector<float>(441, 0.1f), 1);
    input.changeStream();
    waitUntil([&] { return configurationChanges == 2; });
    EXPECT_EQ(configurationChanges, 2);
    EXPECT_EQ(input.opens.size(), 3u);
    recorder.stop();
    // Once stopped, a late notification is ignored.
    input.announceChange();
    QCoreApplication::processEvents();
    EXPECT_EQ(configurationChanges, 2);
}

TEST_F(AudioRecorderTest, EveryReadPushesItsOwnLevelAndAnEmptyReadPushesZero) {
    AudioRecorder recorder{AudioInputDevices(input)};
    ASSERT_TRUE(recorder.start());
    // 0.1 on both channels: RMS 0.1, level 0.6, also for a read too short to give a 16 kHz frame.
    input.deliver(std::vector<float>(2 * 2048, 0.1f), 2);
    EXPECT_FLOAT_EQ(recorder.levels().recentMax(1), 0.6f);
    input.deliver({0.1f, 0.1f}, 2);
    EXPECT_FLOAT_EQ(recorder.levels().recentMax(1), 0.6f);
    input.deliver(std::vector<float>(2 * 100, 0.5f), 2);
    EXPECT_FLOAT_EQ(recorder.levels().recentMax(1), 1.0f) << "at most 1";
    // Opposite channels cancel in the mono mix.
    input.deliver({0.3f, -0.3f, 0.3f, -0.3f}, 2);
    EXPECT_FLOAT_EQ(recorder.levels().recentMax(1), 0.0f);
    // An empty read pushes a level of its own, 0 (the mean of no samples is no number).
    input.deliver(std::vector<float>(2 * 100, 0.5f), 2);
    input.deliver({}, 2);
    EXPECT_EQ(recorder.levels().recentMax(1), 0.0f);
    EXPECT_EQ(recorder.statsSnapshot().buffers, 6);
    recorder.stop();
}

// A sample that is not a finite number counts as silence. Passed on, it would blank the level of
// its whole read and, through the resampler's history, turn the samples after it into NaN, which
// the recognizer and the speech gate would then read.
TEST_F(AudioRecorderTest, SamplesThatAreNoFiniteNumberCountAsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{48000, 2}, std::pair{44100, 1}}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz / " + std::to_string(channels) + " ch");
        input.sourceList = {makeSource("usbmic", "Desk Mic", rate, channels)};
        AudioRecorder recorder{AudioInputDevices(input)};
        ASSERT_TRUE(recorder.start());
        const size_t frames = 2048;
        std::vector<float> read(frames * static_cast<size_t>(channels), 0.1f);
        read[10] = nan;
        read[20] = inf;
        read[30] = -inf;
        input.deliver(read, channels);
        // Three of 2048 frames lose some of their sound; the rest still shows, about 6 × 0.1.
        EXPECT_NEAR(recorder.levels().recentMax(1), 0.6f, 0.01f);
        for (int i = 0; i < 30; ++i)
            input.deliver(std::vector<float>(frames * static_cast<size_t>(channels), 0.1f), channels);
        const std::vector<float> samples = recorder.stop();
        ASSERT_GT(samples.size(), 16000u);
        EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); }),
                  0);
    }
}

// A notice queued by a stream that has since been replaced speaks of that stream: it must not end
// the new one, even when the device has changed again and the new stream's own notice is still on
// its way.
TEST_F(AudioRecorderTest, ANoticeFromAReplacedStreamIsIgnored) {
    AudioRecorder recorder{AudioInputDevices(input)};
    int configurationChanges = 0;
    recorder.onConfigurationChange = [&] { ++configurationChanges; };
    ASSERT_TRUE(recorder.start());

    // The device changes format and its stream reports it twice; the first notice reopens it.
    input.sourceList[0].rate = 44100;
    input.afterOpen = [&] { input.sourceList[0].channels = 1; };
    input.changeStream();
    input.changeStream();
    waitUntil([&] { return input.opens.size() == 2; });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_EQ(input.opens.size(), 2u);
    EXPECT_EQ(input.opens[1].rate, 44100);
    EXPECT_EQ(configurationChanges, 0) << "the old stream's second notice ended the new stream";
    EXPECT_TRUE(recorder.isRecording());

    // The new stream's own notice is heard: a second change before any audio ends the take.
    input.afterOpen = nullptr;
    input.changeStream();
    EXPECT_TRUE(waitUntil([&] { return configurationChanges == 1; }));
    recorder.stop();
}

} // namespace
