#include "Platform/PortalRequest.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <atomic>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

} // namespace

PortalRequest::PortalRequest(QDBusConnection bus, QObject* context, Done done)
    : QObject(context), m_bus(std::move(bus)), m_done(std::move(done)) {}

QString PortalRequest::newToken() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("corvalen%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

QString PortalRequest::handlePath(const QDBusConnection& bus, const QString& kind, const QString& token) {
    // ":1.42" becomes "1_42", as the portal names the caller's objects.
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/%1/%2/%3").arg(kind, sender, token);
}

void PortalRequest::send(QDBusConnection bus, QDBusMessage message, QVariantMap options, QObject* context,
                         Done done) {
    auto* request = new PortalRequest(bus, context, std::move(done));
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    request->watch(handlePath(bus, QStringLiteral("request"), token));
    message << options;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), request);
    connect(watcher, &QDBusPendingCallWatcher::finished, request, [request](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *call;
        if (reply.isError()) {
            Answer failed;
            failed.error = reply.error().name();
            failed.results.insert(QStringLiteral("message"), reply.error().message());
            request->finish(failed);
            return;
        }
        // Portals before 0.9 chose the path themselves; follow the one they name.
        const QString path = reply.value().path();
        if (!request->m_finished && path != request->m_watched)
            request->watch(path);
    });
}

void PortalRequest::watch(const QString& path) {
    unwatch();
    m_watched = path;
    m_bus.connect(portalService, path, requestInterface, QStringLiteral("Response"), this,
                  SLOT(response(uint, QVariantMap)));
}

void PortalRequest::unwatch() {
    if (m_watched.isEmpty())
        return;
    m_bus.disconnect(portalService, m_watched, requestInterface, QStringLiteral("Response"), this,
                     SLOT(response(uint, QVariantMap)));
    m_watched.clear();
}

void PortalRequest::response(uint code, const QVariantMap& results) {
    Answer answer;
    answer.response = code;
    answer.results = results;
    finish(answer);
}

void PortalRequest::finish(const Answer& answer) {
    if (m_finished)
        return;
    m_finished = true;
    unwatch();
    const Done done = std::move(m_done);
    deleteLater();
    if (done)
        done(answer);
}
