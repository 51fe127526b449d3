// What formatting through a local language-model server adds to a take on our side: the request
// built, sent, the answer parsed and accepted. The server (tests/fakellm/fakellm.py) answers at
// once; its own share is measured by a bare socket client sending the same bytes over one kept
// connection, and taken off. Reports, never asserts.
//   formatter_overhead [TAKES]   (default 200)
// Needs python3 for the server.
#include "AwaitTask.h"
#include "Engine/Formatter.h"
#include "Persistence/Mode.h"
#include "Platform/LocalServerLanguageModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// One kept connection, blocking: the least a client can spend on the same exchange.
class BareClient {
public:
    explicit BareClient(int port) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BareClient() { ::close(m_socket); }

    bool exchange(const std::string& body) {
        const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!m_connected ||
            ::send(m_socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            return false;
        std::string response;
        char buffer[4096];
        for (;;) {
            const std::size_t headerEnd = response.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const std::size_t lengthAt = response.find("Content-Length: ");
                if (lengthAt != std::string::npos &&
                    response.size() >= headerEnd + 4 + std::stoul(response.substr(lengthAt + 16)))
                    return true;
            }
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            response.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int takes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QTemporaryDir scratch;
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(CORVALEN_FAKELLM_SCRIPT), scratch.path()});
    if (!server.waitForStarted() || !server.waitForReadyRead(10'000)) {
        std::fputs("could not start the local language-model server\n", stderr);
        return 1;
    }
    const int port = server.readAllStandardOutput().trimmed().toInt();

    LocalServerLanguageModel::Options options;
    options.candidates = {QStringLiteral("http://127.0.0.1:%1").arg(port)};
    auto model = std::make_shared<LocalServerLanguageModel>(options);
    model->start();
    QElapsedTimer clock;
    clock.start();
    while (model->availability() != SystemLanguageModel::Availability::available && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (model->availability() != SystemLanguageModel::Availability::available) {
        std::fputs("the local language-model server did not answer\n", stderr);
        return 1;
    }
    Formatter::setSystemModel(model);

    const QString cleaned = QStringLiteral("Meet at five, no wait, six, at the usual place by the river.");
    std::vector<double> ours;
    std::vector<double> bare;
    // The first exchanges open connections and warm caches on both sides.
    for (int i = 0; i < 5; ++i)
        Formatter::accept(awaitTask(Formatter::format(cleaned, QString())), cleaned);
    for (int i = 0; i < takes; ++i) {
        clock.restart();
        const QString text = Formatter::accept(awaitTask(Formatter::format(cleaned, QString())), cleaned);
        ours.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (text == cleaned) {
            std::fputs("the server's answer did not come back\n", stderr);
            return 1;
        }
    }
    nlohmann::ordered_json request;
    request["model"] = "test-model";
    request["messages"] = {{{"role", "system"}, {"content", Mode::cleanUpInstructions().toStdString()}},
                           {{"role", "user"}, {"content", cleaned.toStdString()}}};
    request["stream"] = false;
    const std::string body = request.dump();
    BareClient client(port);
    for (int i = 0; i < 5 + takes; ++i) {
        clock.restart();
        if (!client.exchange(body)) {
            std::fputs("the bare client's exchange failed\n", stderr);
            return 1;
        }
        if (i >= 5)
            bare.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    const double oursMedian = percentile(ours, 0.5);
    const double bareMedian = percentile(bare, 0.5);
    std::printf("formatter_overhead: %d takes against a server answering at once\n", takes);
    std::printf("format + accept, whole round trip: median %6.3f ms  p95 %6.3f ms\n", oursMedian,
                percentile(ours, 0.95));
    std::printf("bare socket, same exchange:        median %6.3f ms  p95 %6.3f ms\n", bareMedian,
                percentile(bare, 0.95));
    std::printf("added on our side:                 median %6.3f ms  p95 %6.3f ms\n", oursMedian - bareMedian,
                percentile(ours, 0.95) - percentile(bare, 0.95));
    Formatter::setSystemModel(nullptr);
    server.kill();
    server.waitForFinished();
    return 0;
}
