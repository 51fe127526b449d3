// The language-model server on this computer, played by tests/fakellm/fakellm.py on a loopback
// port: answers and failures through the formatter, the request on the wire, the watcher's
// availability, and the loopback-only rule.
#include "Platform/LocalServerLanguageModel.h"
#include "Engine/Formatter.h"
#include "Harness/FakeLanguageModelServer.h"
#include "Harness/TestEnvironment.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;
using Availability = SystemLanguageModel::Availability;

namespace {

class LocalServerLanguageModelTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(server.isRunning());
    }
    void TearDown() override {
        // The loser of the formatter's race finishes its cancel on the event loop.
        QCoreApplication::processEvents();
        Formatter::setSystemModel(nullptr);
        TestEnvironment::TearDown();
    }

    // A started model over these candidates, after its first probe.
    std::shared_ptr<LocalServerLanguageModel>
    startModel(QStringList candidates, std::chrono::milliseconds interval = 30s, QString modelId = {}) {
        LocalServerLanguageModel::Options options;
        options.candidates = std::move(candidates);
        options.probeInterval = interval;
        options.model = std::move(modelId);
        auto model = std::make_shared<LocalServerLanguageModel>(options);
        int probes = 0;
        QObject::connect(model.get(), &LocalServerLanguageModel::probed, model.get(),
                         [&probes] { ++probes; });
        model->start();
        EXPECT_TRUE(waitFor([&] { return probes > 0; }));
        QObject::disconnect(model.get(), &LocalServerLanguageModel::probed, nullptr, nullptr);
        Formatter::setSystemModel(model);
        return model;
    }

    static QString unusedLoopbackUrl() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        const quint16 port = probe.serverPort();
        probe.close();
        return QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    FakeLanguageModelServer server;
};

TEST_F(LocalServerLanguageModelTest, AnswersAndFailuresThroughTheFormatter) {
    struct Row {
        const char* name;
        nlohmann::json behaviour;
        std::optional<QString> answer; // what format gives
        QString delivered;             // what accept makes of it
    };
    const QString cleaned = QStringLiteral("meet at five no wait six");
    // The server sends rawBody's text as Latin-1 bytes: "é" goes out as the lone byte 0xE9.
    const std::string invalidUtf8 = "{\"choices\":[{\"message\":{\"content\":\"caf\xc3\xa9\"}}]}";
    const Row rows[] = {
        {"answer",
         {{"answer", "\n  Meet at six.\n"}},
         QStringLiteral("\n  Meet at six.\n"),
         QStringLiteral("Meet at six.")},
        {"server error", {{"status", 500}}, std::nullopt, cleaned},
        {"dropped connection", {{"drop", true}}, std::nullopt, cleaned},
        {"answer without choices", {{"malformed", true}}, std::nullopt, cleaned},
        {"body that is not JSON", {{"rawBody", "Meet at six."}}, std::nullopt, cleaned},
        {"body that is not UTF-8", {{"rawBody", invalidUtf8}}, std::nullopt, cleaned},
        {"2 MB body", {{"answer", "Meet at six."}, {"bodyBytes", 2 << 20}}, std::nullopt, cleaned},
        {"empty answer", {{"answer", ""}}, QString(), cleaned},
        {"blank answer", {{"answer", " \n\t "}}, QStringLiteral(" \n\t "), cleaned},
    };
    startModel({server.url()});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.configure(row.behaviour);
        ASSERT_EQ(Formatter::availability(), Formatter::Availability::available);
        const std::optional<QString> answer = QCoro::waitFor(Formatter::format(cleaned, QString()));
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(Formatter::accept(answer, cleaned), row.delivered);
        // The watcher looks again after a failure; let it finish before the next row.
        EXPECT_TRUE(waitFor([] { return Formatter::availability() == Formatter::Availability::available; }));
    }
    // Failures are logged, but nothing of the text asked about or answered.
    const std::string log = appLog();
    EXPECT_NE(log.find("language model: the server answered HTTP 500"), std::string::npos) << log;
    EXPECT_EQ(log.find("five no wait"), std::string::npos) << log;
    EXPECT_EQ(log.find("Meet at six"), std::string::npos) << log;
    EXPECT_EQ(log.find("filler words"), std::string::npos) << log;
}

TEST_F(LocalServerLanguageModelTest, TheRequestIsTheSystemThenTheUserMessageAndNothingElse) {
    struct Row {
        const char* name;
        QString modelId; // the user's choice; empty: the first one listed
        QString text;
        QString prompt;
        std::string body;
    };
    const Row rows[] = {
        {"first listed model, trimmed prompt",
         {},
         QStringLiteral("meet at five no wait six"),
         QStringLiteral("  Be terse.\n"),
         R"({"model":"test-model","messages":[{"role":"system","content":"Be terse."},)"
         R"({"role":"user","content":"meet at five no wait six"}],"stream":false})"},
        {"chosen model, quotes and accents", QStringLiteral("llama3.2:3b"),
         QStringLiteral("Zoë said \"hi\"\n"), QStringLiteral("Keep \\ and / as they are."),
         R"({"model":"llama3.2:3b","messages":[{"role":"system","content":"Keep \\ and / as they are."},)"
         "{\"role\":\"user\",\"content\":\"Zo\xc3\xab said \\\"hi\\\"\\n\"}],\"stream\":false}"},
    };
    server.configure({{"models", {"test-model", "other-model"}}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        startModel({server.url()}, 30s, row.modelId);
        ASSERT_TRUE(QCoro::waitFor(Formatter::format(row.text, row.prompt)).has_value());
        const auto chats = server.chatRequests();
        ASSERT_EQ(chats.size(), 1u);
        EXPECT_EQ(chats[0]["method"], "POST");
        EXPECT_EQ(chats[0]["body"].get<std::string>(), row.body);
    }
}

TEST_F(LocalServerLanguageModelTest, ASlowAnswerIsDroppedAtTheLimitAndItsRequestAborted) {
    startModel({server.url()});
    // The answer would come long after the limit, so a busy machine's slow noticing of the
    // closed connection still counts as before the answer.
    server.configure({{"answer", "late"}, {"delayMs", 30000}});
    QElapsedTimer clock;
    clock.start();
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::respond(QStringLiteral("text"), QStringLiteral("rules"), 200ms));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_LT(clock.elapsed(), 2000);
    // The server sees the connection go before it would have answered.
    EXPECT_TRUE(waitFor(
        [&] {
            for (const nlohmann::json& request : server.requests())
                if (request.value("event", "") == "closed")
                    return true;
            return false;
        },
        25000));
}

TEST_F(LocalServerLanguageModelTest, AvailabilityFollowsWhatTheServerSays) {
    struct Row {
        const char* name;
        nlohmann::json behaviour;
        Availability expected;
    };
    const Row rows[] = {
        {"a model listed", {{"models", {"test-model"}}}, Availability::available},
        {"no model listed", {{"models", nlohmann::json::array()}}, Availability::modelNotReady},
        {"loading", {{"modelsStatus", 503}}, Availability::modelNotReady},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.configure(row.behaviour);
        EXPECT_EQ(startModel({server.url()})->availability(), row.expected);
    }

    // Nothing answers at the address.
    EXPECT_EQ(startModel({unusedLoopbackUrl()})->availability(), Availability::deviceNotEligible);

    // Switched off: never probes, never available.
    server.clearRequests();
    LocalServerLanguageModel::Options off;
    off.switchedOff = true;
    off.candidates = {server.url()};
    LocalServerLanguageModel switchedOff(off);
    switchedOff.start();
    EXPECT_EQ(switchedOff.availability(), Availability::switchedOff);
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LocalServerLanguageModelTest, TheFirstCandidateThatAnswersIsUsed) {
    server.configure({{"models", {"first-listed", "second-listed"}}});
    const auto model = startModel({unusedLoopbackUrl(), server.url()});
    EXPECT_EQ(model->availability(), Availability::available);
    EXPECT_EQ(model->serverUrl(), QUrl(server.url()));
    EXPECT_EQ(model->modelId(), QStringLiteral("first-listed"));
}

TEST_F(LocalServerLanguageModelTest, TheWatcherSeesTheServerStopAndStartAgain) {
    const auto model = startModel({server.url()}, 100ms);
    ASSERT_EQ(model->availability(), Availability::available);
    server.stop();
    EXPECT_TRUE(waitFor([&] { return model->availability() == Availability::deviceNotEligible; }));
    EXPECT_EQ(Formatter::availability(), Formatter::Availability::deviceNotEligible);
    EXPECT_EQ(QCoro::waitFor(Formatter::format(QStringLiteral("text"), QString())), std::nullopt);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(waitFor([&] { return model->availability() == Availability::available; }));
}

TEST_F(LocalServerLanguageModelTest, AFailedRequestMakesTheWatcherLookAgainAtOnce) {
    // The periodic probe is far away: only the look after the failure can see the change.
    const auto model = startModel({server.url()}, 1h);
    server.configure({{"status", 500}, {"modelsStatus", 503}});
    EXPECT_EQ(QCoro::waitFor(Formatter::format(QStringLiteral("text"), QString())), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return model->availability() == Availability::modelNotReady; }));
}

TEST_F(LocalServerLanguageModelTest, AnAddressOffThisComputerIsRefusedAndNeverContacted) {
    // 0.0.0.0 is not a loopback address, yet a connection to it reaches this computer's servers:
    // the fake server would see a request if the rule were not applied before any traffic.
    const QString unspecified = QStringLiteral("http://0.0.0.0:%1").arg(server.port());
    const auto model = startModel({unspecified, QStringLiteral("http://192.0.2.1:11434")});
    EXPECT_EQ(model->availability(), Availability::deviceNotEligible);
    EXPECT_TRUE(server.requests().empty());
    const std::string log = appLog();
    EXPECT_NE(log.find("language model: refusing http://0.0.0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("language model: refusing http://192.0.2.1"), std::string::npos) << log;
}

TEST_F(LocalServerLanguageModelTest, OnlyLoopbackUrlsCount) {
    const std::pair<const char*, bool> rows[] = {
        {"http://127.0.0.1:11434", true},
        {"http://127.8.9.10:8080", true},
        {"http://localhost:1234", true},
        {"http://LocalHost.:1234/", true},
        {"http://[::1]:8080", true},
        {"https://127.0.0.1", true},
        {"http://0.0.0.0:11434", false},
        {"http://192.168.1.20:11434", false},
        {"http://10.0.0.1:11434", false},
        {"http://localhost.example.com:11434", false},
        {"http://127.0.0.1.example.com", false},
        {"http://llm.local:11434", false},
        {"ftp://127.0.0.1", false},
        {"127.0.0.1:11434", false},
        {"", false},
    };
    for (const auto& [url, loopback] : rows)
        EXPECT_EQ(LocalServerLanguageModel::isLoopbackUrl(QUrl(QString::fromLatin1(url))), loopback) << url;
}

TEST_F(LocalServerLanguageModelTest, TheEnvironmentChoosesTheServerAndModel) {
    struct Row {
        const char* url; // nullptr: unset
        const char* model;
        QStringList candidates;
        bool switchedOff;
    };
    const Row rows[] = {
        {nullptr, nullptr, LocalServerLanguageModel::defaultCandidates(), false},
        {"http://127.0.0.1:9999", "phi", {QStringLiteral("http://127.0.0.1:9999")}, false},
        {"off", nullptr, {}, true},
        {"OFF", nullptr, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url ? row.url : "unset");
        row.url ? setenv("CORVALEN_LLM_URL", row.url, 1) : unsetenv("CORVALEN_LLM_URL");
        row.model ? setenv("CORVALEN_LLM_MODEL", row.model, 1) : unsetenv("CORVALEN_LLM_MODEL");
        const LocalServerLanguageModel::Options options = LocalServerLanguageModel::optionsFromEnvironment();
        EXPECT_EQ(options.candidates, row.candidates);
        EXPECT_EQ(options.switchedOff, row.switchedOff);
        EXPECT_EQ(options.model, row.model ? QString::fromLatin1(row.model) : QString());
    }
    unsetenv("CORVALEN_LLM_URL");
    unsetenv("CORVALEN_LLM_MODEL");
    EXPECT_EQ(LocalServerLanguageModel::defaultCandidates(),
              (QStringList{QStringLiteral("http://127.0.0.1:11434"), QStringLiteral("http://127.0.0.1:8080"),
                           QStringLiteral("http://127.0.0.1:1234")}));
}

} // namespace
