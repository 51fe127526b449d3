#include "Platform/LocalServerLanguageModel.h"

#include "Support/CVLog.h"
#include "Support/SharedCompletion.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

constexpr int errorCode = 12;

QUrl endpoint(const QUrl& server, QStringView path) {
    QUrl url = server;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path.toString());
    return url;
}

QNetworkRequest requestTo(const QUrl& url) {
    QNetworkRequest request(url);
    // A redirect could lead off this computer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Corvalen"));
    return request;
}

int statusOf(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// Parses without exceptions; a discarded value when the bytes are not JSON.
nlohmann::json parse(const QByteArray& bytes) {
    return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// The ids of an OpenAI-style model list, or nothing when the body is not one.
std::optional<QStringList> listedModels(const QByteArray& body) {
    const nlohmann::json list = parse(body);
    if (!list.is_object() || !list.contains("data") || !list["data"].is_array())
        return std::nullopt;
    QStringList ids;
    for (const nlohmann::json& entry : list["data"])
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
            ids.append(QString::fromStdString(entry["id"].get<std::string>()));
    return ids;
}

// A reply that is deleted when the caller is done with it, signals and all.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->deleteLater();
    }
};
using OwnedReply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The log line names what went wrong, never the text asked about or answered.
Result<QString> failure(const QString& logLine) {
    CVLog::emit(QStringLiteral("language model: ") + logLine, true);
    return CorvalenError{errorCode,
                         "The local language model could not rewrite the text, so it is delivered as "
                         "cleaned up."};
}

} // namespace

QStringList LocalServerLanguageModel::defaultCandidates() {
    return {QStringLiteral("http://127.0.0.1:11434"), QStringLiteral("http://127.0.0.1:8080"),
            QStringLiteral("http://127.0.0.1:1234")};
}

LocalServerLanguageModel::Options LocalServerLanguageModel::optionsFromEnvironment() {
    Options options;
    const QString url = qEnvironmentVariable("CORVALEN_LLM_URL").trimmed();
    if (url.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        options.switchedOff = true;
    else if (!url.isEmpty())
        options.candidates = {url};
    else
        options.candidates = defaultCandidates();
    options.model = qEnvironmentVariable("CORVALEN_LLM_MODEL").trimmed();
    return options;
}

bool LocalServerLanguageModel::isLoopbackUrl(const QUrl& url) {
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    QString host = url.host();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

LocalServerLanguageModel::LocalServerLanguageModel(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_network(new QNetworkAccessManager(this)),
      m_timer(new QTimer(this)) {
    // A proxy from the environment must never see the loopback traffic.
    m_network->setProxy(QNetworkProxy::NoProxy);
    m_availability = m_options.switchedOff ? Availability::switchedOff : Availability::deviceNotEligible;
    if (!m_options.switchedOff) {
        for (const QString& candidate : std::as_const(m_options.candidates)) {
            const QUrl url(candidate);
            if (isLoopbackUrl(url))
                m_candidates.append(url);
            else
                CVLog::emit(QStringLiteral("language model: refusing ") +
                                url.toDisplayString(QUrl::RemoveUserInfo) +
                                QStringLiteral(" — only a server on this computer is used"),
                            true);
        }
    }
    m_timer->setInterval(m_options.probeInterval);
    connect(m_timer, &QTimer::timeout, this, &LocalServerLanguageModel::probe);
}

LocalServerLanguageModel::~LocalServerLanguageModel() = default;

void LocalServerLanguageModel::start() {
    if (m_options.switchedOff)
        return;
    m_timer->start();
    probe();
}

void LocalServerLanguageModel::probe() {
    if (m_options.switchedOff || m_probing)
        return;
    m_probing = true;
    probeCandidate(0);
}

void LocalServerLanguageModel::probeCandidate(int index) {
    if (index >= m_candidates.size()) {
        finishProbe(Availability::deviceNotEligible, {}, {});
        return;
    }
    const QUrl server = m_candidates[index];
    QNetworkRequest request = requestTo(endpoint(server, u"/v1/models"));
    request.setTransferTimeout(static_cast<int>(m_options.probeTimeout.count()));
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, index, server] {
        const OwnedReply owned(reply);
        const int status = statusOf(reply);
        if (status == 503) {
            finishProbe(Availability::modelNotReady, server, {});
            return;
        }
        if (status >= 200 && status < 300) {
            if (const std::optional<QStringList> ids = listedModels(reply->read(maximumAnswerBytes))) {
                if (ids->isEmpty())
                    finishProbe(Availability::modelNotReady, server, {});
                else
                    finishProbe(Availability::available, server,
                                m_options.model.isEmpty() ? ids->first() : m_options.model);
                return;
            }
        }
        // Nothing answers there, or something that is not a model server.
        probeCandidate(index + 1);
    });
}

void LocalServerLanguageModel::finishProbe(Availability availability, const QUrl& server,
                                           const QString& modelId) {
    const bool changed = availability != m_availability || server != m_server || modelId != m_modelId;
    m_availability = availability;
    m_server = server;
    m_modelId = modelId;
    m_probing = false;
    if (changed) {
        switch (availability) {
        case Availability::available:
            CVLog::emit(QStringLiteral("language model: ") + modelId + QStringLiteral(" at ") +
                        server.toDisplayString());
            break;
        case Availability::modelNotReady:
            CVLog::emit(QStringLiteral("language model: the server at ") + server.toDisplayString() +
                        QStringLiteral(" has no model ready"));
            break;
        default:
            CVLog::emit("language model: no local server answers");
            break;
        }
    }
    Q_EMIT probed();
}

SystemLanguageModel::Availability LocalServerLanguageModel::availability() const {
    return m_availability;
}

QCoro::Task<Result<QString>> LocalServerLanguageModel::respond(QString request, QString instructions,
                                                               CancelToken cancel) {
    // Asked again at the moment of the request: the watcher may have seen the server go.
    if (m_availability != Availability::available || m_server.isEmpty())
        co_return CorvalenError{errorCode, "No local language model is running on this computer"};

    nlohmann::ordered_json body;
    body["model"] = m_modelId.toStdString();
    body["messages"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"role", "system"}, {"content", instructions.toStdString()}},
         nlohmann::ordered_json{{"role", "user"}, {"content", request.toStdString()}}});
    body["stream"] = false;
    QNetworkRequest post = requestTo(endpoint(m_server, u"/v1/chat/completions"));
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const OwnedReply reply(m_network->post(
        post,
        QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));

    auto tooLarge = std::make_shared<bool>(false);
    QPointer<QNetworkReply> guarded(reply.get());
    connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
            [guarded, tooLarge](qint64 received, qint64) {
                if (received > maximumAnswerBytes && guarded) {
                    *tooLarge = true;
                    guarded->abort();
                }
            });
    SharedCompletion<bool> finished;
    connect(reply.get(), &QNetworkReply::finished, reply.get(),
            [finished]() mutable { finished.complete(true); });
    const int cancelId = cancel.onCancel([guarded] {
        if (guarded)
            guarded->abort();
    });
    if (!reply->isFinished())
        co_await finished;
    cancel.removeCallback(cancelId);
    if (cancel.isCancelled())
        co_return CorvalenError{errorCode, "The rewrite was cancelled."};

    const int status = statusOf(reply.get());
    Result<QString> outcome = [&]() -> Result<QString> {
        if (*tooLarge)
            return failure(QStringLiteral("the answer was larger than 1 MB"));
        if (reply->error() != QNetworkReply::NoError && status == 0)
            return failure(QStringLiteral("the server closed the connection without an answer"));
        if (status < 200 || status >= 300)
            return failure(QStringLiteral("the server answered HTTP %1").arg(status));
        const QByteArray bytes = reply->read(maximumAnswerBytes + 1);
        if (bytes.size() > maximumAnswerBytes || reply->bytesAvailable() > 0)
            return failure(QStringLiteral("the answer was larger than 1 MB"));
        if (!isValidUtf8(bytes))
            return failure(QStringLiteral("the answer is not valid UTF-8"));
        const nlohmann::json answer = parse(bytes);
        if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
            answer["choices"].empty())
            return failure(QStringLiteral("the answer has no choices"));
        const nlohmann::json& first = answer["choices"][0];
        if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
            !first["message"].contains("content") || !first["message"]["content"].is_string())
            return failure(QStringLiteral("the answer has no message text"));
        return QString::fromStdString(first["message"]["content"].get<std::string>());
    }();
    // A failed request may mean the server went away or unloaded its model: look again now.
    if (!outcome)
        probe();
    co_return outcome;
}
