#pragma once

#include "Platform/KeyMonitor.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

class QSocketNotifier;

// Hold-Alt and Escape where the compositor tells no program of keys typed into other windows:
// the keyboards' own event devices (/dev/input/event*), which only members of the "input" group
// may open. Nothing is opened until the user's switch allows it (setReadingAllowed), and
// everything is closed again when it is turned off or the monitor stops. Devices are opened
// read-only and never grabbed, so every key still reaches the desktop. Keyboards plugged in or
// removed while it reads are followed.
//
// It reports left Alt, Shift, Control and Super going down and up, Escape, and that some other key
// went down — never which one (keyPressed's keysym is always 0): nothing typed is logged or kept.
// Right Alt is not Alt (on most layouts it is AltGr, which picks characters). Main thread.
class EvdevKeyMonitor : public KeyMonitor {
    Q_OBJECT

public:
    // How the devices are reached; tests hand in pipes instead of devices.
    struct Devices {
        QString folder = QStringLiteral("/dev/input");
        // Opens a device read-only and non-blocking: its descriptor, or -1 with errno set.
        std::function<int(const QByteArray& path)> open;
        // Whether an open device is a keyboard (it has letter keys; mice and power buttons have none).
        std::function<bool(int fd)> isKeyboard;
    };

    enum class Access {
        off,         // not reading: switched off, or not started
        reading,     // at least one keyboard is open
        denied,      // devices exist, but none could be opened for lack of permission
        noKeyboards, // nothing to open, or nothing that was opened is a keyboard
    };

    explicit EvdevKeyMonitor(QObject* parent = nullptr);
    explicit EvdevKeyMonitor(Devices devices, QObject* parent = nullptr);
    ~EvdevKeyMonitor() override;

    void start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    KeyModifiers heldModifiers() const override;

    // The user's switch. Devices are open only while it is on and the monitor runs.
    void setReadingAllowed(bool allowed);
    bool readingAllowed() const { return m_allowed; }
    Access access() const;
    // What the user is told beside the switch and at start: empty unless access() is denied.
    QString notice() const;

Q_SIGNALS:
    void accessChanged();

private:
    struct Device;

    void openAll();
    void closeAll();
    void tryOpen(const QByteArray& name);
    void drop(const QByteArray& name);
    void readFrom(const QByteArray& name);
    void folderChanged();
    void handleKey(Device& device, unsigned code, int value);
    // Emits the change when forgetting keys (a device gone) let a modifier go.
    void reportLoss(KeyModifiers before);
    void noteAccess(Access before);

    Devices m_devices;
    bool m_running = false;
    bool m_allowed = false;
    std::map<QByteArray, std::unique_ptr<Device>> m_open; // by file name ("event3")
    std::set<QByteArray> m_denied;                        // names refused for lack of permission
    // Counts the closings of devices, so a read loop notices its device went away under it.
    std::uint64_t m_closings = 0;
    int m_inotify = -1;
    std::unique_ptr<QSocketNotifier> m_folderNotifier;
};
