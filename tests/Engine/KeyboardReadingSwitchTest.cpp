// The "linuxReadKeyboards" preference decides whether the keyboards' devices are read: absent
// means no device is opened, and turning it off closes them at once. The device is a pipe handed
// out by an injected open function (there is no /dev/input on the test machines).
#include "Engine/KeyboardReadingSwitch.h"
#include "Engine/HotkeyManager.h"
#include "Engine/RecordingGestures.h"
#include "Harness/TestEnvironment.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Each test gets a fresh pipe. Its read end stands in as the keyboard device the monitor opens,
// and its write end stays with the test, which uses it both to feed key events and to notice when
// the monitor has closed the device.
class KeyboardReadingSwitchTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        int fds[2];
        // O_NONBLOCK keeps the test's writes and the zero-timeout poll from ever blocking,
        // whatever state the monitor is in.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
        // An empty event0 file in the temporary folder gives the monitor one device entry to find;
        // the open function below ignores the path it is given.
        writeText(std::filesystem::path(folder.path().toStdString()) / "event0", "");
        EvdevKeyMonitor::Devices devices;
        devices.folder = folder.path();
        // Each open is counted, and the read end is handed over only once: std::exchange leaves -1
        // behind, so a second open would receive -1, and TearDown does not close a descriptor the
        // monitor now owns.
        devices.open = [this](const QByteArray&) {
            ++opens;
            return std::exchange(readEnd, -1);
        };
        // Every opened descriptor is accepted as a keyboard.
        devices.isKeyboard = [](int) { return true; };
        reader = std::make_unique<EvdevKeyMonitor>(devices);
    }
    void TearDown() override {
        // Hotkeys are uninstalled first, then the switch is destroyed before the monitor it was
        // built on, and only then are the pipe ends closed.
        HotkeyManager::uninstall();
        readingSwitch.reset();
        reader.reset();
        // readEnd is still set only if no open took it, so the test must close it itself.
        if (readEnd >= 0)
            ::close(readEnd);
        ::close(writeEnd);
        TestEnvironment::TearDown();
    }
    static void setPreference(std::optional<bool> on) {
        // Passing nullopt removes the key, which is the "absent" state; true and false are stored
        // as they are.
        const QString key = QString::fromLatin1(PreferenceKeys::linuxReadKeyboardsKey);
        if (on)
            Preferences::standard().set(key, *on);
        else
            Preferences::standard().remove(key);
    }
    bool deviceClosed() const {
        // Once the pipe's read end is closed, its write end reports POLLERR. Poll with a zero
        // timeout returns at once, so this is true exactly when the monitor has closed the device.
        pollfd state{writeEnd, POLLOUT, 0};
        return poll(&state, 1, 0) == 1 && (state.revents & POLLERR);
    }

    QTemporaryDir folder;
    int readEnd = -1;
    int writeEnd = -1;
    int opens = 0;
    std::unique_ptr<EvdevKeyMonitor> reader;
    std::unique_ptr<KeyboardReadingSwitch> readingSwitch;
};

} // namespace

TEST_F(KeyboardReadingSwitchTest, AbsentMeansNoDeviceIsOpened) {
    readingSwitch = std::make_unique<KeyboardReadingSwitch>(*reader);
    reader->start();
    // The wait lets the event loop run, so any deferred open would have happened and been counted
    // by now.
    QTest::qWait(100);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(reader->access(), EvdevKeyMonitor::Access::off);
    // An explicit false must open nothing either.
    setPreference(false);
    EXPECT_EQ(opens, 0);
}

TEST_F(KeyboardReadingSwitchTest, OnOpensTheKeyboardsAndOffClosesThemAtOnce) {
    readingSwitch = std::make_unique<KeyboardReadingSwitch>(*reader);
    reader->start();
    setPreference(true);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reader->access(), EvdevKeyMonitor::Access::reading);
    EXPECT_FALSE(deviceClosed());

    // The check right after removing the key, with no wait, is what proves the devices close at
    // once.
    setPreference(std::nullopt);
    EXPECT_TRUE(deviceClosed());
    EXPECT_EQ(reader->access(), EvdevKeyMonitor::Access::off);
    EXPECT_NE(appLog().find("hotkeys: keyboard devices closed"), std::string::npos);
}

TEST_F(KeyboardReadingSwitchTest, ASwitchLeftOnOpensTheKeyboardsWhenTheMonitorStarts) {
    setPreference(true);
    readingSwitch = std::make_unique<KeyboardReadingSwitch>(*reader);
    // A switch built while the preference is already on must defer the open until start().
    EXPECT_EQ(opens, 0) << "not before the monitor starts";
    reader->start();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reader->access(), EvdevKeyMonitor::Access::reading);
}

// The whole way from the device to a take, as under Wayland: no shortcuts, no injector, only the
// keyboard reader. Which key was typed is never told, and it still ends a hold-Alt take.
TEST_F(KeyboardReadingSwitchTest, KeysReadFromTheDevicesDriveTheTake) {
    RecordingGestures gestures;
    readingSwitch = std::make_unique<KeyboardReadingSwitch>(*reader);
    // Only the key monitor and the gestures are given; the other slots are null, so keys can reach
    // the gestures only through the device.
    HotkeyManager::install({nullptr, reader.get(), nullptr, nullptr, &gestures});
    setPreference(true);
    // press() turns each (code, value) pair into an EV_KEY event, where value 1 is a press and 0 a
    // release. It writes all of them in one write, waits for the monitor to read them, and returns
    // only the gesture calls made since it began.
    auto press = [this, &gestures](std::vector<std::pair<unsigned short, int>> keys) {
        gestures.calls.clear();
        std::vector<input_event> events;
        for (const auto& [code, value] : keys) {
            input_event event{};
            event.type = EV_KEY;
            event.code = code;
            event.value = value;
            events.push_back(event);
        }
        const auto bytes = ssize_t(events.size() * sizeof(input_event));
        // The whole batch must go through in one write: on a non-blocking pipe a short write would
        // show up as a mismatch here.
        EXPECT_EQ(::write(writeEnd, events.data(), size_t(bytes)), bytes);
        QTest::qWait(100);
        return gestures.calls;
    };
    using Calls = std::vector<std::string>;
    EXPECT_EQ(press({{KEY_LEFTALT, 1}}), Calls{"optionDown"});
    gestures.pushToTalk = true;
    // With pushToTalk set and Alt held, pressing and releasing Q yields only clearOptionPress and
    // cancel; the key code itself is never reported.
    EXPECT_EQ(press({{KEY_Q, 1}, {KEY_Q, 0}}), (Calls{"clearOptionPress", "cancel"}));
    EXPECT_EQ(press({{KEY_LEFTALT, 0}}), Calls{"optionUp"});
    // Escape on its own brings four calls in this order.
    EXPECT_EQ(press({{KEY_ESC, 1}}), (Calls{"stopReadAloud", "dismissCard", "clearOptionPress", "cancel"}));
    HotkeyManager::uninstall();
    EXPECT_TRUE(deviceClosed()) << "uninstalling stops the monitor";
}
