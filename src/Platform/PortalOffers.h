#pragma once

#include <QDBusConnection>
#include <QObject>
#include <chrono>

class QDBusPendingCallWatcher;

// What the desktop portal offers for keys: its GlobalShortcuts interface, and a keyboard through
// its RemoteDesktop interface. Both questions go out at once and nothing waits for them: a portal
// that is being started by the bus, or hangs, holds up nobody. A question unanswered within the
// wait counts as "not offered". Main thread only.
class PortalOffers : public QObject {
    Q_OBJECT

public:
    struct Answer {
        bool globalShortcuts = false;
        bool remoteDesktopKeyboard = false;
        uint remoteDesktopVersion = 1;

        bool operator==(const Answer&) const = default;
    };

    // Asks at once. Without a bus connection the answer ("nothing offered") is there already.
    PortalOffers(QDBusConnection bus, std::chrono::milliseconds wait, QObject* parent = nullptr);

    bool isAnswered() const { return m_waiting == 0; }
    // Meaningful once answered.
    const Answer& answer() const { return m_answer; }

Q_SIGNALS:
    // Once, when the last question is answered or given up on.
    void answered();

private:
    void ask(const QString& interface, std::chrono::milliseconds wait,
             void (PortalOffers::*take)(const QVariantMap& properties));
    void takeShortcuts(const QVariantMap& properties);
    void takeRemoteDesktop(const QVariantMap& properties);

    QDBusConnection m_bus;
    Answer m_answer;
    int m_waiting = 0;
};
