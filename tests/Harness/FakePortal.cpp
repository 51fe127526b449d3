#include "Harness/FakePortal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

FakePortal::FakePortal(const QStringList& arguments, Bus bus) {
    if (bus == Bus::session) {
        m_address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (m_address.isEmpty())
            return;
    } else {
        m_daemon.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    m_portal.setProcessEnvironment(environment);
    m_portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system's interpreter: python3-dbus is a Debian package, not in another Python's path.
    m_portal.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{QStringLiteral(CORVALEN_FAKEPORTAL_SCRIPT)} + arguments);
    if (!m_portal.waitForStarted(5000) || !m_portal.waitForReadyRead(10000))
        return;
    m_control = connect();
    m_running = m_control.isConnected() &&
                m_control.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FakePortal::~FakePortal() {
    for (const QString& name : std::as_const(m_names))
        QDBusConnection::disconnectFromBus(name);
    m_portal.kill();
    m_portal.waitForFinished(5000);
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection FakePortal::connect() {
    const QString name =
        QStringLiteral("fakeportal-%1-%2").arg(reinterpret_cast<quintptr>(this)).arg(++m_connections);
    m_names << name;
    return QDBusConnection::connectToBus(m_address, name);
}

QVariantList FakePortal::control(const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/control"),
        QStringLiteral("com.ostrevan.corvalen.FakePortal"), method);
    call.setArguments(arguments);
    const QDBusMessage reply = m_control.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments() : QVariantList();
}

QJsonArray FakePortal::log() {
    const QVariantList reply = control(QStringLiteral("Log"));
    if (reply.isEmpty())
        return {};
    return QJsonDocument::fromJson(reply.constFirst().toString().toUtf8()).array();
}

QJsonArray FakePortal::calls(const QString& name) {
    QJsonArray matching;
    for (const QJsonValue& entry : log())
        if (entry.toObject().value(QStringLiteral("call")).toString() == name)
            matching.append(entry);
    return matching;
}

std::vector<std::pair<int, bool>> FakePortal::keysyms() {
    std::vector<std::pair<int, bool>> sent;
    for (const QJsonValue& entry : calls(QStringLiteral("NotifyKeyboardKeysym"))) {
        const QJsonObject call = entry.toObject();
        sent.emplace_back(call.value(QStringLiteral("keysym")).toInt(),
                          call.value(QStringLiteral("state")).toInt() == 1);
    }
    return sent;
}
