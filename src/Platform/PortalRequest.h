#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

class QDBusMessage;

// One call of a desktop-portal method that answers later through a Request object. The answer's
// object path is known before the call (it is built from our unique bus name and a token of
// ours), so the Response is watched before the call goes out and cannot be missed. Main thread
// only.
class PortalRequest : public QObject {
    Q_OBJECT

public:
    struct Answer {
        // 0 granted, 1 cancelled by the user, 2 ended otherwise; 2 as well when the call failed.
        uint response = 2;
        QVariantMap results;
        // The D-Bus error name when the portal refused the call itself, else empty.
        QString error;

        bool granted() const { return response == 0 && error.isEmpty(); }
    };
    using Done = std::function<void(const Answer&)>;

    // Sends `message` with `options` (plus a fresh "handle_token") as its last argument; `done`
    // runs once, on the main thread, unless `context` is destroyed first.
    static void send(QDBusConnection bus, QDBusMessage message, QVariantMap options, QObject* context,
                     Done done);
    // A token for a request or session handle, unique within this process.
    static QString newToken();
    // The object path the portal gives a request or session of ours created with `token`.
    static QString handlePath(const QDBusConnection& bus, const QString& kind, const QString& token);

private Q_SLOTS:
    void response(uint code, const QVariantMap& results);

private:
    PortalRequest(QDBusConnection bus, QObject* context, Done done);
    void finish(const Answer& answer);
    void watch(const QString& path);
    void unwatch();

    QDBusConnection m_bus;
    QString m_watched;
    Done m_done;
    bool m_finished = false;
};
