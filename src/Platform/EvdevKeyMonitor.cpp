#include "Platform/EvdevKeyMonitor.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

KeyRole roleOf(unsigned code) {
    switch (code) {
    case KEY_LEFTALT:
        return KeyRole::alt;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return KeyRole::shift;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return KeyRole::control;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return KeyRole::super;
    // As on X11, lock keys change no modifier that a shortcut or hold-Alt looks at.
    case KEY_CAPSLOCK:
    case KEY_NUMLOCK:
    case KEY_SCROLLLOCK:
        return KeyRole::lock;
    default:
        // Pointer, joystick and pad buttons that a keyboard's device may also carry (a built-in
        // touchpad's clicks) are not keys.
        if ((code >= BTN_MISC && code < KEY_OK) || (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
            (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40))
            return KeyRole::button;
        return KeyRole::other;
    }
}

int openDevice(const QByteArray& path) {
    return ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool hasBit(const unsigned char* bits, unsigned bit) {
    return (bits[bit / CHAR_BIT] >> (bit % CHAR_BIT)) & 1;
}

// Every letter key: what tells a keyboard from a mouse, a power button or a headset's keys.
bool deviceIsKeyboard(int fd) {
    unsigned char types[(EV_MAX + CHAR_BIT) / CHAR_BIT] = {};
    if (ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0 || !hasBit(types, EV_KEY))
        return false;
    unsigned char keys[(KEY_MAX + CHAR_BIT) / CHAR_BIT] = {};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0)
        return false;
    for (unsigned letter :
         {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
          KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z})
        if (!hasBit(keys, letter))
            return false;
    return true;
}

bool isEventDevice(const QByteArray& name) {
    return name.startsWith("event");
}

} // namespace

struct EvdevKeyMonitor::Device {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // The modifier keys this monitor reports that are held on this device; no other key is ever
    // remembered.
    std::set<unsigned> modifiersDown;
    // The start of a record a read split.
    QByteArray partial;

    ~Device() {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

EvdevKeyMonitor::EvdevKeyMonitor(QObject* parent) : EvdevKeyMonitor(Devices{}, parent) {}

EvdevKeyMonitor::EvdevKeyMonitor(Devices devices, QObject* parent)
    : KeyMonitor(parent), m_devices(std::move(devices)) {
    if (!m_devices.open)
        m_devices.open = openDevice;
    if (!m_devices.isKeyboard)
        m_devices.isKeyboard = deviceIsKeyboard;
}

EvdevKeyMonitor::~EvdevKeyMonitor() {
    const QSignalBlocker quiet(this);
    closeAll();
}

void EvdevKeyMonitor::start() {
    if (m_running)
        return;
    const Access before = access();
    m_running = true;
    if (m_allowed)
        openAll();
    noteAccess(before);
}

void EvdevKeyMonitor::stop() {
    if (!m_running)
        return;
    const Access before = access();
    m_running = false;
    closeAll();
    noteAccess(before);
}

void EvdevKeyMonitor::setReadingAllowed(bool allowed) {
    if (allowed == m_allowed)
        return;
    const Access before = access();
    m_allowed = allowed;
    if (m_running) {
        if (allowed)
            openAll();
        else
            closeAll();
    }
    noteAccess(before);
}

EvdevKeyMonitor::Access EvdevKeyMonitor::access() const {
    if (!m_running || !m_allowed)
        return Access::off;
    if (!m_open.empty())
        return Access::reading;
    return m_denied.empty() ? Access::noKeyboards : Access::denied;
}

QString EvdevKeyMonitor::notice() const {
    if (access() != Access::denied)
        return {};
    return QStringLiteral(
        "To dictate by holding Alt here, add yourself to the “input” group and sign in again.");
}

KeyModifiers EvdevKeyMonitor::heldModifiers() const {
    KeyModifiers held = KeyModifier::none;
    for (const auto& [name, device] : m_open)
        for (unsigned code : device->modifiersDown)
            held |= modifierOf(roleOf(code));
    return held;
}

void EvdevKeyMonitor::openAll() {
    // The folder is watched before it is listed, so a keyboard plugged in meanwhile is not missed.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify >= 0) {
        // udev makes a node first and gives it its group afterwards: the change of attributes is
        // when a member of "input" can open it.
        const QByteArray folder = QFile::encodeName(m_devices.folder);
        if (inotify_add_watch(m_inotify, folder.constData(),
                              IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
            ::close(m_inotify);
            m_inotify = -1;
        } else {
            m_folderNotifier = std::make_unique<QSocketNotifier>(m_inotify, QSocketNotifier::Read);
            connect(m_folderNotifier.get(), &QSocketNotifier::activated, this, [this] { folderChanged(); });
        }
    }
    const QStringList names = QDir(m_devices.folder).entryList(QDir::System | QDir::Files, QDir::Name);
    for (const QString& name : names)
        tryOpen(QFile::encodeName(name));
}

void EvdevKeyMonitor::closeAll() {
    const KeyModifiers held = heldModifiers();
    m_folderNotifier.reset();
    if (m_inotify >= 0)
        ::close(m_inotify);
    m_inotify = -1;
    ++m_closings;
    m_open.clear();
    m_denied.clear();
    reportLoss(held);
}

void EvdevKeyMonitor::tryOpen(const QByteArray& name) {
    if (!isEventDevice(name) || m_open.count(name))
        return;
    const QByteArray path = QFile::encodeName(m_devices.folder) + '/' + name;
    const int fd = m_devices.open(path);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            m_denied.insert(name);
        return;
    }
    m_denied.erase(name);
    if (!m_devices.isKeyboard(fd)) {
        ::close(fd);
        return;
    }
    auto device = std::make_unique<Device>();
    device->fd = fd;
    device->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(device->notifier.get(), &QSocketNotifier::activated, this, [this, name] { readFrom(name); });
    m_open.emplace(name, std::move(device));
}

void EvdevKeyMonitor::drop(const QByteArray& name) {
    const KeyModifiers held = heldModifiers();
    ++m_closings;
    m_open.erase(name);
    m_denied.erase(name);
    reportLoss(held);
}

void EvdevKeyMonitor::reportLoss(KeyModifiers before) {
    const KeyModifiers now = heldModifiers();
    // An Alt held on a keyboard that went away would otherwise hold its take open forever.
    if (now != before)
        Q_EMIT modifiersChanged(now, ((before ^ now) & KeyModifier::alt) != 0);
}

void EvdevKeyMonitor::noteAccess(Access before) {
    if (access() != before)
        Q_EMIT accessChanged();
}

void EvdevKeyMonitor::folderChanged() {
    const Access before = access();
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->len == 0)
                continue;
            const QByteArray name(event->name);
            if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                drop(name);
            else if (event->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO))
                tryOpen(name);
        }
    }
    noteAccess(before);
}

void EvdevKeyMonitor::readFrom(const QByteArray& name) {
    auto found = m_open.find(name);
    if (found == m_open.end())
        return;
    Device& device = *found->second;
    const std::uint64_t closings = m_closings;
    char buffer[64 * sizeof(input_event)];
    const ssize_t length = ::read(device.fd, buffer, sizeof buffer);
    if (length < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (length <= 0) {
        // Unplugged (ENODEV), or the other end of a pipe is gone.
        const Access before = access();
        drop(name);
        noteAccess(before);
        return;
    }
    device.partial.append(buffer, length);
    qsizetype at = 0;
    for (; at + qsizetype(sizeof(input_event)) <= device.partial.size(); at += sizeof(input_event)) {
        input_event event;
        std::memcpy(&event, device.partial.constData() + at, sizeof event);
        // Synchronisation, scan codes and LEDs say nothing about which keys are down.
        if (event.type == EV_KEY)
            handleKey(device, event.code, event.value);
        // A receiver may have stopped the monitor, which closed the device.
        if (m_closings != closings)
            return;
    }
    device.partial.remove(0, at);
}

void EvdevKeyMonitor::handleKey(Device& device, unsigned code, int value) {
    const KeyRole role = roleOf(code);
    if (role == KeyRole::lock || role == KeyRole::button)
        return;
    if (role == KeyRole::other) {
        // 1 is a press, 2 an auto-repeat, which counts like a press; 0 a release.
        if (value != 0)
            Q_EMIT keyPressed(code == KEY_ESC, 0);
        return;
    }
    const bool press = value != 0;
    const bool wasDown = device.modifiersDown.count(code) != 0;
    // A repeat of a modifier already down, or the release of one pressed before we looked,
    // changes nothing.
    if (press == wasDown)
        return;
    if (press)
        device.modifiersDown.insert(code);
    else
        device.modifiersDown.erase(code);
    Q_EMIT modifiersChanged(heldModifiers(), role == KeyRole::alt);
}
