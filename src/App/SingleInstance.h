#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

// One running copy per user: a lock file and a local socket in $XDG_RUNTIME_DIR. A later launch
// finds the lock held, asks the running copy to "reopen" over the socket and exits. With
// CORVALEN_TEST_HOOKS=1 the same socket also takes test commands (see TestHooks).
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString runtimeFolder();
    static QString socketPath();

    // True when this process is now the running copy.
    bool acquire();
    // From a later launch: asks the running copy to reopen its window. False when it cannot be
    // reached.
    static bool sendReopen();
    // From a later launch: one line to the running copy; its answer, or none when the copy cannot
    // be reached or does not answer in time.
    static std::optional<QString> send(const QString& line);

    // Called for every line a client sends; the returned text (if any) is written back.
    void setHandler(std::function<QString(const QString& line)> handler) { m_handler = std::move(handler); }

private:
    void accept();

    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    std::function<QString(const QString&)> m_handler;
};
