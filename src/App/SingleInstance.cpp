#include "App/SingleInstance.h"

#include "Support/CVLog.h"

#include <QDir>
#include <QLocalSocket>
#include <unistd.h>

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
    m_server.close();
}

QString SingleInstance::runtimeFolder() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::tempPath() + QStringLiteral("/corvalen-%1").arg(getuid());
    QDir().mkpath(folder);
    return folder;
}

QString SingleInstance::socketPath() {
    return runtimeFolder() + QStringLiteral("/com.ostrevan.corvalen.socket");
}

bool SingleInstance::acquire() {
    m_lock = std::make_unique<QLockFile>(runtimeFolder() + QStringLiteral("/com.ostrevan.corvalen.lock"));
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0))
        return false;
    // The lock is ours, so a socket file left behind belongs to a copy that died.
    QLocalServer::removeServer(socketPath());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(socketPath()))
        CVLog::emit(QStringLiteral("app: cannot listen on %1: %2").arg(socketPath(), m_server.errorString()),
                    true);
    return true;
}

bool SingleInstance::sendReopen() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(2000))
        return false;
    socket.write("reopen\n");
    socket.waitForBytesWritten(2000);
    socket.waitForReadyRead(2000);
    socket.disconnectFromServer();
    return true;
}

std::optional<QString> SingleInstance::send(const QString& line) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(2000))
        return std::nullopt;
    socket.write(line.toUtf8() + '\n');
    // The answer comes once the running copy has acted, so a --release sent right after a --hold
    // never overtakes it.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(2000))
            return std::nullopt;
    }
    const QString answer = QString::fromUtf8(socket.readLine()).trimmed();
    socket.disconnectFromServer();
    return answer;
}

void SingleInstance::accept() {
    while (QLocalSocket* client = m_server.nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            while (client->canReadLine()) {
                const QString line = QString::fromUtf8(client->readLine()).trimmed();
                const QString answer = m_handler ? m_handler(line) : QString();
                client->write((answer.isEmpty() ? QStringLiteral("ok") : answer).toUtf8() + '\n');
            }
        });
    }
}
