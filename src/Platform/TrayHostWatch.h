#pragma once

#include <QObject>
#include <QTimer>

// Waits for a system tray to exist: a StatusNotifierItem watcher on the session bus, or an
// XEmbed tray owning the tray selection. Qt chooses between the two once per process, at the
// first tray call, so nothing may touch the tray before this says a host is there.
class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    explicit TrayHostWatch(QObject* parent = nullptr);

    static bool hostPresent();
    // Checks now and then every 250 ms until a host appears; emits hostAppeared once.
    void start();
    bool found() const { return m_found; }

Q_SIGNALS:
    void hostAppeared();

private:
    void check();
    QTimer m_poll;
    bool m_found = false;
};
