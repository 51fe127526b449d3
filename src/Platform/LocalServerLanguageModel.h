#pragma once

#include "Platform/SystemLanguageModel.h"

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// A language-model server on this computer (Ollama, llama.cpp's server, LM Studio), reached
// through the OpenAI-style chat API. Speech must never leave the computer, so only loopback
// addresses are used, no proxy is ever involved and redirects are not followed.
//
// A small watcher asks the server for its models at start, every probe interval and at once after
// a failed request; availability() only reads what the watcher last saw, so it never blocks and
// may be called from any thread. respond() is awaited on the main thread.
class LocalServerLanguageModel final : public QObject, public SystemLanguageModel {
    Q_OBJECT

public:
    struct Options {
        // Base URLs tried in order; the first that answers as a model server is used.
        QStringList candidates;
        bool switchedOff = false;
        // A model id to ask for; empty: the first one the server lists.
        QString model;
        std::chrono::milliseconds probeTimeout{1000};
        std::chrono::milliseconds probeInterval{30000};
    };

    // The usual loopback addresses of the common servers, in the order they are tried.
    static QStringList defaultCandidates();
    // CORVALEN_LLM_URL ("off" switches the model off; unset: the defaults) and CORVALEN_LLM_MODEL.
    static Options optionsFromEnvironment();
    // Whether the URL is http(s) to this computer: localhost, 127.0.0.0/8 or ::1. Names other than
    // localhost are not resolved: a name could lead anywhere.
    static bool isLoopbackUrl(const QUrl& url);
    // Answers larger than this are refused.
    static constexpr qint64 maximumAnswerBytes = 1 << 20;

    explicit LocalServerLanguageModel(Options options, QObject* parent = nullptr);
    ~LocalServerLanguageModel() override;

    // Probes at once and then every probe interval.
    void start();
    // Probes now, unless a probe is already running (that one's result will do).
    void probe();

    Availability availability() const override;
    QCoro::Task<Result<QString>> respond(QString request, QString instructions, CancelToken cancel) override;

    // The server and model the watcher last found; empty while none.
    QUrl serverUrl() const { return m_server; }
    QString modelId() const { return m_modelId; }

Q_SIGNALS:
    // The watcher finished a probe (whether or not the availability changed).
    void probed();

private:
    void probeCandidate(int index);
    void finishProbe(Availability availability, const QUrl& server, const QString& modelId);

    Options m_options;
    QNetworkAccessManager* m_network;
    QTimer* m_timer;
    std::atomic<Availability> m_availability{Availability::deviceNotEligible};
    QList<QUrl> m_candidates; // the loopback ones among the options' candidates
    bool m_probing = false;
    QUrl m_server;
    QString m_modelId;
};
