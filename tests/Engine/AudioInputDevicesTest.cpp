/*
 * Checks how the audio input devices choose a capture device. The pure pick rule is tested over a
 * device list, then the full path is tested through a fake input's sources and through a real test
 * sound server. Sources that are an output's monitor or have no name never count as microphones,
 * whether listed, the default or the picked one. A picked device wins when present; otherwise the
 * default is used, except that a Bluetooth default gives way to another microphone. The last tests
 * check that change notices reach listeners on the main thread.
 */
#include "Engine/AudioInputDevices.h"
#include "../Platform/FakeAudioInput.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>

namespace {

using Device = AudioInputDevices::Device;
using T = AudioTransport;

// The uid doubles as the display name; channels defaults to one, and zero makes a device without
// input channels.
Device device(const char* uid, T transport, int channels = 1) {
    return {QLatin1String(uid), QLatin1String(uid), transport, channels};
}

// Maps a null C string to no value, so the case tables can write nullptr for an absent default or
// an empty result.
std::optional<QString> text(const char* value) {
    return value ? std::optional<QString>(QLatin1String(value)) : std::nullopt;
}

class AudioInputDevicesTest : public TestEnvironment {
protected:
    // Stores the uid as the picked input device; an empty uid means nothing is picked, as the
    // cases below use it.
    void prefer(const QString& uid) {
        Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey), uid.toStdString());
    }
};

TEST_F(AudioInputDevicesTest, PickFollowsThePickedDeviceThenPassesOverABluetoothDefault) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        const char* defaultUID;
        const char* preferred;
        const char* expected;
    };
    // A Bluetooth headset, a virtual device, a USB microphone and a built-in one, in that order,
    // so the fallback order is visible.
    const std::vector<Device> headsetAndBuiltIn = {device("headset", T::bluetooth),
                                                   device("virtual", T::virtualDevice), device("usb", T::usb),
                                                   device("internal", T::builtIn)};
    // Pick returns the preferred uid whenever it is listed, even with zero channels. Otherwise it
    // takes the default as given, even one that is not listed, unless the default is Bluetooth.
    // Then it takes a built-in device with input, else the first device with input that is neither
    // virtual nor Bluetooth, else the Bluetooth default itself. With no default and nothing
    // preferred, the result is empty.
    const Case cases[] = {
        {"picked device present", headsetAndBuiltIn, "headset", "usb", "usb"},
        {"picked device without input is still picked",
         {device("out", T::usb, 0), device("usb", T::usb)},
         "usb",
         "out",
         "out"},
        {"picked device gone, wired default", headsetAndBuiltIn, "usb", "gone", "usb"},
        {"no default and nothing picked", headsetAndBuiltIn, nullptr, "", nullptr},
        {"default not listed", headsetAndBuiltIn, "elsewhere", "", "elsewhere"},
        {"bluetooth default, built-in present", headsetAndBuiltIn, "headset", "", "internal"},
        {"bluetooth default, no built-in: first non-virtual",
         {device("headset", T::bluetooth), device("virtual", T::virtualDevice), device("usb", T::usb)},
         "headset",
         "",
         "usb"},
        {"bluetooth default, only virtual besides",
         {device("headset", T::bluetooth), device("virtual", T::virtualDevice)},
         "headset",
         "",
         "headset"},
        {"bluetooth default, built-in without input skipped",
         {device("headset", T::bluetooth), device("internal", T::builtIn, 0), device("usb", T::usb)},
         "headset",
         "",
         "usb"},
        {"bluetooth default, other bluetooth skipped",
         {device("headset", T::bluetooth), device("buds", T::bluetooth)},
         "headset",
         "",
         "headset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preferred uid is passed as a QString that is empty when nothing is picked, while the
        // default and the result are optional.
        EXPECT_EQ(AudioInputDevices::pick(c.devices, text(c.defaultUID), QLatin1String(c.preferred)),
                  text(c.expected));
    }
}

TEST_F(AudioInputDevicesTest, CaptureDeviceFallsBackToTheDefaultAndDescribesTheChoice) {
    FakeAudioInput input;
    // Each source gives uid, name, transport, channel count, sample rate and a monitor flag;
    // Device keeps only the first four.
    input.sourceList = {
        {QStringLiteral("bt"), QStringLiteral("Headset"), T::bluetooth, 1, 16000, false},
        {QStringLiteral("alsa_input.pci"), QStringLiteral("Built-in Audio"), T::builtIn, 2, 48000, false},
        {QStringLiteral("speaker.monitor"), QStringLiteral("Monitor of Speaker"), T::builtIn, 2, 48000, true},
        {QStringLiteral("noname"), QString(), T::usb, 1, 48000, false},
    };
    AudioInputDevices devices(input);

    // Monitors and devices without a name are not microphones.
    const std::vector<Device> listed = devices.list();
    // Of four sources, two remain: the monitor and the unnamed source are dropped, and the source
    // order is kept.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (Device{QStringLiteral("bt"), QStringLiteral("Headset"), T::bluetooth, 1}));
    EXPECT_EQ(listed[1].uid, QStringLiteral("alsa_input.pci"));

    input.defaultName = QStringLiteral("bt");
    // A Bluetooth default with nothing picked gives way to the built-in microphone. The
    // description starts with Auto-detect, then shows the chosen device's name, transport, rate
    // and channels.
    EXPECT_EQ(devices.captureDeviceID(), QStringLiteral("alsa_input.pci"));
    EXPECT_EQ(devices.currentInputDescription(),
              QStringLiteral("Auto-detect → Built-in Audio · Built-in · 48000 Hz · 2 ch"));

    prefer(QStringLiteral("bt"));
    // A picked device wins even when it is Bluetooth, and the description then starts with its uid
    // instead of Auto-detect.
    EXPECT_EQ(devices.captureDeviceID(), QStringLiteral("bt"));
    EXPECT_EQ(devices.currentInputDescription(),
              QStringLiteral("bt → Headset · Bluetooth · 16000 Hz · 1 ch"));

    // A picked device that is gone falls back to the default, with the Bluetooth rule.
    prefer(QStringLiteral("unplugged"));
    EXPECT_EQ(devices.captureDeviceID(), QStringLiteral("alsa_input.pci"));

    // A device without a name is never picked by its uid and has no label.
    prefer(QStringLiteral("noname"));
    EXPECT_EQ(devices.captureDeviceID(), QStringLiteral("alsa_input.pci"));
    EXPECT_EQ(devices.label(QStringLiteral("noname")), std::nullopt);

    // An output's monitor records what plays: never a capture device, also as the default source
    // or as the picked device.
    input.defaultName = QStringLiteral("speaker.monitor");
    prefer(QString());
    // With a monitor as the default, nothing is captured, and the monitor reports zero channels
    // and no device id.
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt);
    EXPECT_EQ(devices.currentInputDescription(), QStringLiteral("Auto-detect → NO INPUT DEVICE"));
    EXPECT_EQ(devices.inputChannelCount(QStringLiteral("speaker.monitor")), 0);
    EXPECT_EQ(devices.deviceID(QStringLiteral("speaker.monitor")), std::nullopt);
    // A picked monitor is passed over like a missing device, so the result follows the default:
    // nothing while the default is the monitor, the built-in once it changes.
    prefer(QStringLiteral("speaker.monitor"));
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt);
    input.defaultName = QStringLiteral("alsa_input.pci");
    EXPECT_EQ(devices.captureDeviceID(), QStringLiteral("alsa_input.pci"));

    prefer(QString());
    input.defaultName.reset();
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt);
    EXPECT_EQ(devices.currentInputDescription(), QStringLiteral("Auto-detect → NO INPUT DEVICE"));
    // Unlike pick's own case of an unlisted default, which is returned as given, captureDeviceID
    // rejects a default that is not among the sources.
    input.defaultName = QStringLiteral("gone");
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt)
        << "a default the server no longer lists is no default";
}

TEST_F(AudioInputDevicesTest, TheServersSourcesAreListedWithTheirTransport) {
    SKIP_WITHOUT_PULSE_SERVER();
    // Both test microphones are named from a random shared stem so they clash with no other source
    // on the server.
    const QString stem = QStringLiteral("list_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    TestMicrophone usb(
        {stem + QStringLiteral("_usb"), 48000, 2, QStringLiteral("USB Desk Mic"), QStringLiteral("usb")});
    TestMicrophone headset(
        {stem + QStringLiteral("_bt"), 16000, 1, QStringLiteral("Headset"), QStringLiteral("bluetooth")});
    ASSERT_TRUE(usb.isLoaded() && headset.isLoaded());
    AudioInputDevices devices;
    const std::vector<Device> listed = devices.list();
    const auto find = [&](const QString& uid) {
        return std::find_if(listed.begin(), listed.end(), [&](const Device& d) { return d.uid == uid; });
    };
    ASSERT_NE(find(usb.name()), listed.end());
    EXPECT_EQ(*find(usb.name()), (Device{usb.name(), QStringLiteral("USB Desk Mic"), T::usb, 2}));
    EXPECT_EQ(find(headset.name())->transport, T::bluetooth);
    for (const Device& d : listed)
        EXPECT_FALSE(d.uid.endsWith(QLatin1String(".monitor"))) << "an output's monitor is no microphone";
    // The label joins the source's name and the transport's display form.
    EXPECT_EQ(devices.label(usb.name()), QStringLiteral("USB Desk Mic · USB"));
    EXPECT_EQ(devices.inputChannelCount(usb.name()), 2);

    prefer(headset.name());
    EXPECT_EQ(devices.captureDeviceID(), headset.name());
    EXPECT_EQ(devices.currentInputDescription(),
              headset.name() + QStringLiteral(" → Headset · Bluetooth · 16000 Hz · 1 ch"));

    // Unplugging reaches listeners on the main thread. (The connection ends with the test: the
    // input lives on and later tests change the server's sources.)
    QObject listener;
    bool changed = false;
    QObject::connect(&devices.input(), &AudioInput::sourcesChanged, &listener, [&] { changed = true; });
    headset.unplug();
    // The notice is awaited instead of checked at once after unplug; once it has come, the headset
    // no longer has a label.
    EXPECT_TRUE(waitUntil([&] { return changed; }));
    EXPECT_EQ(devices.label(headset.name()), std::nullopt);
}

// With no microphone the server names an output's monitor as its default source; recording it
// would type whatever plays.
TEST_F(AudioInputDevicesTest, WithoutAMicrophoneTheServersDefaultMonitorIsNoInput) {
    SKIP_WITHOUT_PULSE_SERVER();
    const WithoutMicrophones noMicrophone;
    // With no microphones left, the server's default source is expected to be a monitor, and the
    // next assertion checks that before anything else.
    ASSERT_TRUE(noMicrophone.isDone());
    const std::optional<QString> monitor = PulseTestServer::pactl({QStringLiteral("get-default-source")});
    ASSERT_TRUE(monitor && monitor->endsWith(QLatin1String(".monitor")))
        << monitor.value_or(QString()).toStdString();
    AudioInputDevices devices;
    // The monitor is neither listed nor captured nor given channels, and picking it changes
    // nothing.
    EXPECT_TRUE(devices.list().empty());
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt);
    EXPECT_EQ(devices.inputChannelCount(*monitor), 0);
    EXPECT_EQ(devices.currentInputDescription(), QStringLiteral("Auto-detect → NO INPUT DEVICE"));
    prefer(*monitor);
    EXPECT_EQ(devices.captureDeviceID(), std::nullopt) << "a picked monitor is no microphone either";
}

// A device query made off the main thread may be the first to ask for the server's input; the
// object must still live on the main thread, or its notices would be queued to a pool thread that
// runs no event loop and never arrive.
TEST_F(AudioInputDevicesTest, TheServersInputBelongsToTheMainThreadWhoeverAsksFirst) {
    SKIP_WITHOUT_PULSE_SERVER();
    // A process of its own (the test program run again for this one test), where nothing has
    // asked for the input yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the input belongs to the main thread and a newly plugged
    // microphone raises sourcesChanged there; 2 and 3 mark the two failures. std::_Exit ends the
    // process at once without running destructors or exit handlers, and the empty pattern accepts
    // any error output.
    EXPECT_EXIT(
        {
            AudioInput* input = QtConcurrent::run([] {
                                    // The first use of the shared input happens on a pool thread,
                                    // and this is the case the test is about.
                                    AudioInput& first = AudioInput::standard();
                                    first.sources(); // the first query also opens the connection
                                    return &first;
                                }).result();
            if (input->thread() != QCoreApplication::instance()->thread())
                std::_Exit(2);
            bool changed = false;
            QObject::connect(input, &AudioInput::sourcesChanged, [&] { changed = true; });
            bool heard = false;
            {
                TestMicrophone plugged(
                    {QStringLiteral("first_") + QUuid::createUuid().toString(QUuid::Id128).left(8)});
                heard = plugged.isLoaded() && waitUntil([&] { return changed; });
            }
            std::_Exit(heard ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
