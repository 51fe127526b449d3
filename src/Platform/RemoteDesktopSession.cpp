#include "Platform/RemoteDesktopSession.h"

#include "Platform/PortalRequest.h"
#include "Support/CVLog.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QFile>
#include <QSaveFile>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint keyboardDevice = 1;
// Kept until the user revokes it in the desktop's settings.
constexpr uint persistUntilRevoked = 2;

QDBusMessage portalCall(const QString& method) {
    return QDBusMessage::createMethodCall(portalService, portalPath, remoteInterface, method);
}

QString pathOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

RemoteDesktopSession::RemoteDesktopSession(QDBusConnection bus, std::filesystem::path tokenFile, uint version,
                                           QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_tokenFile(std::move(tokenFile)), m_version(version) {}

RemoteDesktopSession::~RemoteDesktopSession() {
    close();
}

void RemoteDesktopSession::start() {
    if (m_state == State::starting || m_state == State::started)
        return;
    close();
    const unsigned generation = ++m_generation;
    m_state = State::starting;
    Q_EMIT stateChanged(m_state);
    const QString token = PortalRequest::newToken();
    // Watched before the session exists, so a close right after the start is not missed.
    const QString expected = PortalRequest::handlePath(m_bus, QStringLiteral("session"), token);
    m_bus.connect(portalService, expected, sessionInterface, QStringLiteral("Closed"), this,
                  SLOT(onClosed(QDBusMessage)));
    PortalRequest::send(
        m_bus, portalCall(QStringLiteral("CreateSession")), {{QStringLiteral("session_handle_token"), token}},
        this, [this, generation, expected](const PortalRequest::Answer& created) {
            const QString session = pathOf(created.results.value(QStringLiteral("session_handle")));
            if (generation != m_generation) {
                // Forgotten or closed meanwhile: the session must not outlive the request for it.
                if (!session.isEmpty())
                    m_bus.asyncCall(QDBusMessage::createMethodCall(portalService, session, sessionInterface,
                                                                   QStringLiteral("Close")));
                return;
            }
            m_session = session;
            if (!created.granted() || m_session.isEmpty()) {
                m_session.clear();
                finish(State::refused);
                return;
            }
            if (m_session != expected)
                m_bus.connect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                              SLOT(onClosed(QDBusMessage)));
            selectDevices(m_version >= 2);
        });
}

void RemoteDesktopSession::selectDevices(bool persist) {
    const unsigned generation = m_generation;
    QVariantMap options{{QStringLiteral("types"), keyboardDevice}};
    if (persist) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        const QString token = readToken();
        if (!token.isEmpty())
            options.insert(QStringLiteral("restore_token"), token);
    }
    QDBusMessage call = portalCall(QStringLiteral("SelectDevices"));
    call << QVariant::fromValue(QDBusObjectPath(m_session));
    PortalRequest::send(
        m_bus, call, options, this, [this, generation, persist](const PortalRequest::Answer& selected) {
            if (generation != m_generation)
                return;
            // A portal that knows no persistence refuses the call outright: ask once per run instead.
            if (persist && !selected.error.isEmpty()) {
                CVLog::emit(QStringLiteral("remote desktop: the portal keeps no grant across runs (%1)")
                                .arg(selected.error));
                selectDevices(false);
                return;
            }
            if (!selected.granted()) {
                finish(State::refused);
                return;
            }
            startSession();
        });
}

void RemoteDesktopSession::startSession() {
    const unsigned generation = m_generation;
    QDBusMessage call = portalCall(QStringLiteral("Start"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString();
    PortalRequest::send(m_bus, call, {}, this, [this, generation](const PortalRequest::Answer& started) {
        if (generation != m_generation)
            return;
        const uint devices = started.results.value(QStringLiteral("devices")).toUInt();
        if (!started.granted() || !(devices & keyboardDevice)) {
            finish(State::refused);
            return;
        }
        const QString token = started.results.value(QStringLiteral("restore_token")).toString();
        if (!token.isEmpty())
            writeToken(token);
        finish(State::started);
    });
}

void RemoteDesktopSession::finish(State state) {
    if (state == State::refused) {
        CVLog::emit(std::string_view("remote desktop: keyboard control refused"));
        close();
    } else if (state == State::started) {
        CVLog::emit(std::string_view("remote desktop: keyboard control granted"));
    }
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

void RemoteDesktopSession::onClosed(const QDBusMessage& message) {
    if (message.path() != m_session && m_state != State::starting)
        return;
    CVLog::emit(std::string_view("remote desktop: the desktop closed the keyboard session"));
    ++m_generation;
    m_bus.disconnect(portalService, message.path(), sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(onClosed(QDBusMessage)));
    m_session.clear();
    m_state = State::closed;
    Q_EMIT stateChanged(m_state);
}

void RemoteDesktopSession::close() {
    if (m_session.isEmpty())
        return;
    m_bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(onClosed(QDBusMessage)));
    m_bus.asyncCall(
        QDBusMessage::createMethodCall(portalService, m_session, sessionInterface, QStringLiteral("Close")));
    m_session.clear();
}

void RemoteDesktopSession::forget() {
    ++m_generation;
    close();
    std::error_code ignored;
    std::filesystem::remove(m_tokenFile, ignored);
    if (m_state != State::idle) {
        m_state = State::idle;
        Q_EMIT stateChanged(m_state);
    }
}

bool RemoteDesktopSession::sendKeysym(std::uint32_t keysym, bool pressed) {
    if (m_state != State::started)
        return false;
    QDBusMessage call = portalCall(QStringLiteral("NotifyKeyboardKeysym"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << int(keysym)
         << uint(pressed ? 1 : 0);
    // Calls on one connection arrive in order, so a chord needs no reply between its keys.
    return m_bus.send(call);
}

QString RemoteDesktopSession::readToken() const {
    QFile file(QString::fromStdString(m_tokenFile.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

void RemoteDesktopSession::writeToken(const QString& token) const {
    std::error_code ignored;
    std::filesystem::create_directories(m_tokenFile.parent_path(), ignored);
    QSaveFile file(QString::fromStdString(m_tokenFile.string()));
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Owner only before the token is in it: it lets whoever holds it type into this desktop.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(token.toUtf8());
    if (!file.commit())
        CVLog::emit(std::string_view("remote desktop: could not keep the grant for the next run"));
}
