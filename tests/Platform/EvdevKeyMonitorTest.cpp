// The keyboards' event devices, read only while the user's switch allows it. There is no
// /dev/input on the test machines, so the devices are pipes the test writes input_event records
// into, handed out by an injected open function; the device folder is a real folder the monitor
// lists and watches, where the test adds and removes the devices' names.
#include "Platform/EvdevKeyMonitor.h"
#include "Harness/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Reports = std::vector<std::string>;

struct Record {
    unsigned short type;
    unsigned short code;
    int value;
};

Record key(unsigned short code, int value) {
    return {EV_KEY, code, value};
}
const Record syn{EV_SYN, SYN_REPORT, 0};

std::string describe(KeyModifiers held, bool altKey) {
    std::string line = "mods";
    if (held & KeyModifier::control)
        line += " ctrl";
    if (held & KeyModifier::alt)
        line += " alt";
    if (held & KeyModifier::shift)
        line += " shift";
    if (held & KeyModifier::super)
        line += " super";
    return line + (altKey ? " (alt key)" : "");
}

// Whether nobody reads the pipe any more: its read end, which the monitor held, is closed.
bool readerGone(int writeEnd) {
    pollfd state{writeEnd, POLLOUT, 0};
    return poll(&state, 1, 0) == 1 && (state.revents & POLLERR);
}

class EvdevKeyMonitorTest : public TestEnvironment {
protected:
    void TearDown() override {
        closeEverything();
        TestEnvironment::TearDown();
    }
    // Between the rows of a table.
    void closeEverything() {
        monitor.reset();
        for (const auto& [name, writeEnd] : writeEnds)
            ::close(writeEnd);
        writeEnds.clear();
        readEnds.clear();
        for (const auto& entry : std::filesystem::directory_iterator(folder.path().toStdString()))
            std::filesystem::remove(entry.path());
    }

    // A keyboard whose device is a pipe: its name appears in the folder (unless `listed` is
    // false, for a name that appears later) and opening it hands out the pipe's read end.
    int addKeyboard(const std::string& name, bool listed = true) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnds[name] = fds[0];
        writeEnds[name] = fds[1];
        if (listed)
            addName(name);
        return fds[1];
    }
    void addName(const std::string& name) { writeText(path(name), ""); }
    std::filesystem::path path(const std::string& name) const {
        return std::filesystem::path(folder.path().toStdString()) / name;
    }

    EvdevKeyMonitor::Devices devices() {
        EvdevKeyMonitor::Devices devices;
        devices.folder = folder.path();
        devices.open = [this](const QByteArray& path) {
            const std::string name = std::filesystem::path(path.toStdString()).filename();
            opened.push_back(name);
            if (denied.count(name)) {
                errno = EACCES;
                return -1;
            }
            auto pipe = readEnds.find(name);
            if (pipe != readEnds.end() && pipe->second >= 0) {
                // The monitor owns the descriptor from here on.
                const int fd = std::exchange(pipe->second, -1);
                keyboardFds.insert(fd);
                return fd;
            }
            return ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        };
        devices.isKeyboard = [this](int fd) { return keyboardFds.count(fd) != 0; };
        return devices;
    }

    void makeMonitor(bool allowed) {
        monitor = std::make_unique<EvdevKeyMonitor>(devices());
        QObject::connect(
            monitor.get(), &KeyMonitor::modifiersChanged,
            [this](KeyModifiers held, bool altKey) { reports.push_back(describe(held, altKey)); });
        QObject::connect(monitor.get(), &KeyMonitor::keyPressed, [this](bool escape, std::uint32_t keysym) {
            // Which key it was is never told.
            reports.push_back(std::string(escape ? "escape" : "key") + (keysym ? " with its keysym" : ""));
        });
        monitor->setReadingAllowed(allowed);
        monitor->start();
    }

    // Writes the records and waits until the monitor has read them all.
    void type(const std::string& name, const std::vector<Record>& records) {
        std::vector<input_event> events;
        for (const Record& record : records) {
            input_event event{};
            event.type = record.type;
            event.code = record.code;
            event.value = record.value;
            events.push_back(event);
        }
        const int writeEnd = writeEnds.at(name);
        const auto bytes = ssize_t(events.size() * sizeof(input_event));
        ASSERT_EQ(::write(writeEnd, events.data(), size_t(bytes)), bytes);
        EXPECT_TRUE(waitFor([writeEnd] {
            int pending = 0;
            return ioctl(writeEnd, FIONREAD, &pending) == 0 && pending == 0;
        }));
    }

    QTemporaryDir folder;
    std::map<std::string, int> readEnds;
    std::map<std::string, int> writeEnds;
    std::set<std::string> denied;
    std::set<int> keyboardFds;
    std::vector<std::string> opened;
    std::unique_ptr<EvdevKeyMonitor> monitor;
    Reports reports;
};

} // namespace

TEST_F(EvdevKeyMonitorTest, EachRecordBecomesItsReport) {
    struct Row {
        const char* name;
        std::vector<Record> records;
        Reports expected;
    };
    const std::vector<Row> rows{
        {"left Alt alone",
         {key(KEY_LEFTALT, 1), syn, key(KEY_LEFTALT, 0), syn},
         {"mods alt (alt key)", "mods (alt key)"}},
        {"Alt+q",
         {key(KEY_LEFTALT, 1), syn, key(KEY_Q, 1), syn, key(KEY_Q, 0), syn, key(KEY_LEFTALT, 0), syn},
         {"mods alt (alt key)", "key", "mods (alt key)"}},
        // Right Alt is AltGr on most layouts: it never counts as Alt.
        {"right Alt", {key(KEY_RIGHTALT, 1), syn, key(KEY_RIGHTALT, 0), syn}, {"key"}},
        {"AltGr+e while left Alt is held",
         {key(KEY_LEFTALT, 1), key(KEY_RIGHTALT, 1), key(KEY_E, 1), key(KEY_E, 0), key(KEY_RIGHTALT, 0),
          key(KEY_LEFTALT, 0)},
         {"mods alt (alt key)", "key", "key", "mods (alt key)"}},
        // A held modifier repeats without changing anything; a held letter repeats as presses.
        {"repeats",
         {key(KEY_LEFTALT, 1), key(KEY_LEFTALT, 2), key(KEY_LEFTALT, 2), key(KEY_A, 1), key(KEY_A, 2),
          key(KEY_A, 0), key(KEY_LEFTALT, 0)},
         {"mods alt (alt key)", "key", "key", "mods (alt key)"}},
        {"Escape, held",
         {key(KEY_ESC, 1), syn, key(KEY_ESC, 2), syn, key(KEY_ESC, 0), syn},
         {"escape", "escape"}},
        {"Ctrl, then Alt into the chord",
         {key(KEY_LEFTCTRL, 1), key(KEY_LEFTALT, 1), key(KEY_LEFTALT, 0), key(KEY_LEFTCTRL, 0)},
         {"mods ctrl", "mods ctrl alt (alt key)", "mods ctrl (alt key)", "mods"}},
        {"both Shifts, both Ctrls, both Supers",
         {key(KEY_RIGHTSHIFT, 1), key(KEY_LEFTSHIFT, 1), key(KEY_RIGHTSHIFT, 0), key(KEY_LEFTSHIFT, 0),
          key(KEY_RIGHTCTRL, 1), key(KEY_RIGHTCTRL, 0), key(KEY_LEFTMETA, 1), key(KEY_RIGHTMETA, 1),
          key(KEY_LEFTMETA, 0), key(KEY_RIGHTMETA, 0)},
         {"mods shift", "mods shift", "mods shift", "mods", "mods ctrl", "mods", "mods super", "mods super",
          "mods super", "mods"}},
        {"synchronisation, scan codes and LEDs alone",
         {syn, {EV_MSC, MSC_SCAN, 0x70004}, {EV_LED, LED_CAPSL, 1}, syn},
         {}},
        // As on X11, lock keys change no modifier.
        {"Caps Lock and Num Lock", {key(KEY_CAPSLOCK, 1), key(KEY_CAPSLOCK, 0), key(KEY_NUMLOCK, 1)}, {}},
        // A key let go that was down before the monitor looked.
        {"release of Alt pressed before", {key(KEY_LEFTALT, 0), syn}, {}},
        // A touchpad built into the keyboard reports its clicks on the same device.
        {"pointer button", {key(BTN_LEFT, 1), key(BTN_LEFT, 0)}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        addKeyboard("event0");
        makeMonitor(true);
        reports.clear();
        type("event0", row.records);
        EXPECT_EQ(reports, row.expected);
        EXPECT_EQ(monitor->heldModifiers(), KeyModifier::none);
        closeEverything();
    }
}

TEST_F(EvdevKeyMonitorTest, ARecordSplitAcrossReadsIsReadWhole) {
    addKeyboard("event0");
    makeMonitor(true);
    input_event press{};
    press.type = EV_KEY;
    press.code = KEY_LEFTALT;
    press.value = 1;
    const auto* bytes = reinterpret_cast<const char*>(&press);
    const int writeEnd = writeEnds.at("event0");
    ASSERT_EQ(::write(writeEnd, bytes, 5), 5);
    EXPECT_TRUE(waitFor([writeEnd] {
        int pending = 0;
        return ioctl(writeEnd, FIONREAD, &pending) == 0 && pending == 0;
    }));
    EXPECT_EQ(reports, Reports{});
    ASSERT_EQ(::write(writeEnd, bytes + 5, sizeof press - 5), ssize_t(sizeof press - 5));
    EXPECT_TRUE(waitFor([this] { return !reports.empty(); }));
    EXPECT_EQ(reports, Reports{"mods alt (alt key)"});
}

TEST_F(EvdevKeyMonitorTest, NoDeviceIsOpenedUntilTheSwitchIsOn) {
    addKeyboard("event0");
    makeMonitor(false);
    addKeyboard("event1"); // plugged in while switched off
    QTest::qWait(200);
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::off);

    monitor->setReadingAllowed(true);
    EXPECT_EQ(opened, (std::vector<std::string>{"event0", "event1"}));
    EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::reading);
}

// Whether the user turns the switch off or the monitor stops, every device and the folder's
// watch are closed, and an Alt held at that moment is let go rather than held forever.
TEST_F(EvdevKeyMonitorTest, SwitchingOffOrStoppingClosesEveryDevice) {
    const struct {
        const char* name;
        void (*end)(EvdevKeyMonitor&);
    } rows[] = {
        {"switched off", [](EvdevKeyMonitor& m) { m.setReadingAllowed(false); }},
        {"stopped", [](EvdevKeyMonitor& m) { m.stop(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        addKeyboard("event0");
        addKeyboard("event1");
        makeMonitor(true);
        type("event1", {key(KEY_LEFTALT, 1), syn});
        EXPECT_FALSE(readerGone(writeEnds.at("event0")));
        reports.clear();
        opened.clear();
        int accessChanges = 0;
        QObject::connect(monitor.get(), &EvdevKeyMonitor::accessChanged, [&] { ++accessChanges; });

        row.end(*monitor);
        EXPECT_EQ(accessChanges, 1);
        EXPECT_TRUE(readerGone(writeEnds.at("event0")));
        EXPECT_TRUE(readerGone(writeEnds.at("event1")));
        EXPECT_EQ(reports, Reports{"mods (alt key)"});
        EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::off);
        addName("event2");
        QTest::qWait(200);
        EXPECT_EQ(opened, std::vector<std::string>{}) << "the folder is no longer watched";

        closeEverything();
    }
}

TEST_F(EvdevKeyMonitorTest, KeyboardsPluggedInAndRemovedAreFollowed) {
    makeMonitor(true);
    EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::noKeyboards);
    int accessChanges = 0;
    QObject::connect(monitor.get(), &EvdevKeyMonitor::accessChanged, [&] { ++accessChanges; });

    const int writeEnd = addKeyboard("event4");
    ASSERT_TRUE(waitFor([this] { return monitor->access() == EvdevKeyMonitor::Access::reading; }));
    EXPECT_EQ(accessChanges, 1);
    // Other nodes of the folder are not event devices.
    addName("mouse0");
    type("event4", {key(KEY_LEFTALT, 1), syn});
    EXPECT_EQ(reports, Reports{"mods alt (alt key)"});

    reports.clear();
    std::filesystem::remove(path("event4"));
    ASSERT_TRUE(waitFor([writeEnd] { return readerGone(writeEnd); }));
    EXPECT_EQ(reports, Reports{"mods (alt key)"});
    EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::noKeyboards);
    EXPECT_EQ(accessChanges, 2);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "mouse0"), 0);
}

// Root opens any file whatever its mode, so the refusal comes from the injected open function,
// as the kernel gives it to a user outside the "input" group.
TEST_F(EvdevKeyMonitorTest, WithoutPermissionItSaysHowToGetIt) {
    denied.insert("event0");
    addKeyboard("event0");
    addName("event1"); // opens, but is not a keyboard
    makeMonitor(true);
    EXPECT_EQ(monitor->access(), EvdevKeyMonitor::Access::denied);
    EXPECT_EQ(monitor->notice(),
              QStringLiteral(
                  "To dictate by holding Alt here, add yourself to the “input” group and sign in again."));

    // udev gives the node its group after making it: the change of attributes is tried again.
    denied.clear();
    std::filesystem::permissions(path("event0"), std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    EXPECT_TRUE(waitFor([this] { return monitor->access() == EvdevKeyMonitor::Access::reading; }));
    EXPECT_EQ(monitor->notice(), QString());

    monitor->setReadingAllowed(false);
    EXPECT_EQ(monitor->notice(), QString()) << "switched off, nothing is missing";
}

// The real open and keyboard check, on what the test machine has: a file that is not a device
// is no keyboard, and is closed again.
TEST_F(EvdevKeyMonitorTest, AFileThatIsNoDeviceIsNoKeyboard) {
    addName("event0");
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = openDescriptors();
    EvdevKeyMonitor::Devices real;
    real.folder = folder.path();
    EvdevKeyMonitor reader(real);
    reader.setReadingAllowed(true);
    reader.start();
    EXPECT_EQ(reader.access(), EvdevKeyMonitor::Access::noKeyboards);
    reader.stop();
    EXPECT_EQ(openDescriptors(), before);
}
