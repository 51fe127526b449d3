#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>

class QDBusMessage;

// A keyboard-only session of the desktop portal's RemoteDesktop interface (GNOME, KDE), the way
// to type into other windows where the compositor offers no virtual keyboard. Started on demand
// (the first paste, or the user's "Grant…") and kept for the run. Where the portal accepts it
// (RemoteDesktop version 2, xdg-desktop-portal 1.18+), the grant persists through a restore
// token kept in a file only the user can read; the token is never logged. Older portals refuse
// the persistence options: the session is then asked for once per run. Main thread only.
class RemoteDesktopSession : public QObject {
    Q_OBJECT

public:
    enum class State {
        idle,     // never asked
        starting, // the portal is asking the user
        started,  // keys can be sent
        refused,  // the user or the portal said no
        closed,   // the desktop ended the session
    };

    // `tokenFile`: where the restore token is kept; `version`: the portal's RemoteDesktop version
    // (PortalOffers asks for it), 2 and later keeping the grant across runs.
    RemoteDesktopSession(QDBusConnection bus, std::filesystem::path tokenFile, uint version,
                         QObject* parent = nullptr);
    ~RemoteDesktopSession() override;

    State state() const { return m_state; }
    // Asks for the session unless it is starting or started.
    void start();
    // Ends the session and deletes the restore token, so the next start asks the user again.
    void forget();
    // One key transition by keysym; false unless the session is started.
    bool sendKeysym(std::uint32_t keysym, bool pressed);

Q_SIGNALS:
    void stateChanged(State state);

private Q_SLOTS:
    void onClosed(const QDBusMessage& message);

private:
    void selectDevices(bool persist);
    void startSession();
    void finish(State state);
    void close();
    QString readToken() const;
    void writeToken(const QString& token) const;

    QDBusConnection m_bus;
    std::filesystem::path m_tokenFile;
    State m_state = State::idle;
    QString m_session;
    uint m_version = 1;
    // Each start is one generation; answers of an earlier one are dropped.
    unsigned m_generation = 0;
};
