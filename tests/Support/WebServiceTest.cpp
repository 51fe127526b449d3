#include "Support/WebService.h"

#include "Harness/FakeService.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Support/AppLinks.h"
#include "Support/CancelledError.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// What became of a call awaited by a caller of its own: its error (none when it answered), and
// whether the caller ran past its co_await. Shared, so that a caller left suspended by a failing
// test writes into live memory when it resumes later.
struct Outcome {
    std::optional<CorvalenError> error;
    bool callerFinished = false;
    qint64 received = 0; // a download's bytes so far
};

template <class T>
QCoro::Task<> awaitCall(QCoro::Task<Result<T>> call, std::shared_ptr<Outcome> outcome) {
    const Result<T> result = co_await std::move(call);
    if (!result)
        outcome->error = result.error();
    outcome->callerFinished = true;
}

class WebServiceTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(service().isRunning());
        // The addresses are fixed for the run: they must lead to our server.
        ASSERT_EQ(AppLinks::feedback().port(), service().port());
        service().reset();
        WebService::setTimeoutsForTesting(WebService::Timeouts{400ms, 400ms, 400ms});
    }
    void TearDown() override {
        WebService::setTimeoutsForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }
    static FakeService& service() { return FakeService::shared(); }

    std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(WebServiceTest, TheFeedIsFetchedWithoutBodyOrCacheAndItsAnswerComesBackAsSent) {
    service().setVersion("2.4.1");
    const Result<WebService::Reply> reply = runTask(WebService::fetchVersionFeed());
    ASSERT_TRUE(reply) << reply.error().sentence;
    EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.value().body.toStdString()),
              (nlohmann::json{{"version", "2.4.1"}}));

    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/version.json");
    EXPECT_EQ(requests[0]["bodyBytes"], 0);
}

// The service's statuses and bodies are the callers' to read: none of them is a failure here.
TEST_F(WebServiceTest, EveryAnswerOfTheFeedbackEndpointReachesTheCallerUnchanged) {
    struct Case {
        const char* name;
        nlohmann::json route;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"accepted", nlohmann::json::object(), 200, R"({"ok": true})"},
        {"refused with a code",
         {{"status", 500}, {"body", R"({"error":"send_failed"})"}},
         500,
         R"({"error":"send_failed"})"},
        {"bad request (Qt calls it an invalid operation)",
         {{"status", 400}, {"body", R"({"error":"bad_json"})"}},
         400,
         R"({"error":"bad_json"})"},
        {"too large", {{"status", 413}, {"body", "<html>too big</html>"}}, 413, "<html>too big</html>"},
        {"rate limited, empty body", {{"status", 429}, {"body", ""}}, 429, ""},
        {"not JSON", {{"body", "hello"}, {"contentType", "text/plain"}}, 200, "hello"},
    };
    const QByteArray report = R"({"kind":"bug","message":"Ünïcode & \"quotes\" 🎙"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        if (!c.route.empty())
            service().setRoute("/api/feedback", c.route);
        const Result<WebService::Reply> reply = runTask(WebService::postFeedback(report));
        ASSERT_TRUE(reply) << reply.error().sentence;
        EXPECT_EQ(reply.value().status, c.status);
        EXPECT_EQ(reply.value().body.toStdString(), c.body);

        const auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "POST");
        EXPECT_EQ(requests[0]["path"], "/api/feedback");
        EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
        EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
        EXPECT_EQ(requests[0]["body"].get<std::string>(), report.toStdString());
    }
}

TEST_F(WebServiceTest, NoCompleteAnswerIsATransportFailure) {
    struct Case {
        const char* name;
        nlohmann::json route;
    };
    const Case cases[] = {
        {"the server stalls before answering", {{"stall", 5}}},
        {"the server stalls mid-body",
         {{"body", std::string(4000, 'x')}, {"stallAfter", {{"bytes", 100}, {"seconds", 5}}}}},
        {"the connection drops mid-body", {{"body", std::string(4000, 'x')}, {"drop", 100}}},
        {"the answer is far too long", {{"body", std::string(WebService::maxReplyBytes + 1, 'x')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        service().setRoute("/api/feedback", c.route);
        service().setRoute("/version.json", c.route);
        const Result<WebService::Reply> posted = runTask(WebService::postFeedback("{}"));
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error().code, WebService::transportFailureCode);
        const Result<WebService::Reply> feed = runTask(WebService::fetchVersionFeed());
        ASSERT_FALSE(feed);
        EXPECT_EQ(feed.error().code, WebService::transportFailureCode);
    }
    // Replies ended by a time-out or a drop are deleted once the event loop turns again: let it,
    // so a sanitised run does not count them as leaked when the program ends.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(WebServiceTest, ADownloadWritesTheWholeBodyToAPrivateNewFileWithProgress) {
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) & 0xff);
    service().addFile("download", bytes);
    const std::filesystem::path file = home() / "Corvalen.tar.xz";
    qint64 lastReceived = 0, lastTotal = 0;
    int calls = 0;
    const auto progress = [&](qint64 received, qint64 total) {
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastTotal = total;
        ++calls;
    };
    const Result<WebService::Download> done = runTask(WebService::download(
        QStringLiteral("/download"), QString::fromStdString(file.string()), 1 << 20, progress));
    ASSERT_TRUE(done) << done.error().sentence;
    EXPECT_EQ(done.value().status, 200);
    EXPECT_EQ(done.value().bytes, static_cast<qint64>(bytes.size()));
    EXPECT_EQ(readFile(file), bytes);
    EXPECT_GE(calls, 1);
    EXPECT_EQ(lastReceived, static_cast<qint64>(bytes.size()));
    EXPECT_EQ(lastTotal, static_cast<qint64>(bytes.size()));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WebServiceTest, AFailedDownloadLeavesNoFile) {
    struct Case {
        const char* name;
        nlohmann::json route; // for "/download", which serves 64 KB unless told otherwise
        qint64 maxBytes;
        int code;   // the error's code, or 0 for an answer
        int status; // the status of an answer
    };
    const Case cases[] = {
        {"not found", {{"status", 404}, {"body", "no such file"}}, 1 << 20, 0, 404},
        {"server error", {{"status", 500}}, 1 << 20, 0, 500},
        {"dropped mid-body", {{"drop", 30'000}}, 1 << 20, WebService::transportFailureCode, 0},
        {"stalled mid-body",
         {{"stallAfter", {{"bytes", 30'000}, {"seconds", 5}}}},
         1 << 20,
         WebService::transportFailureCode,
         0},
        {"larger than allowed", nlohmann::json::object(), 1000, WebService::downloadFileCode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        service().addFile("download", std::string(65'536, 'a'));
        if (!c.route.empty())
            service().setRoute("/download", c.route);
        const std::filesystem::path file = home() / (std::string(c.name) + ".tar.xz");
        const Result<WebService::Download> done = runTask(WebService::download(
            QStringLiteral("/download"), QString::fromStdString(file.string()), c.maxBytes));
        if (c.code) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().code, c.code);
        } else {
            ASSERT_TRUE(done) << done.error().sentence;
            EXPECT_EQ(done.value().status, c.status);
            EXPECT_EQ(done.value().bytes, 0);
        }
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(WebServiceTest, ADownloadNeverReplacesAnExistingFile) {
    service().addFile("download", "new bytes");
    const std::filesystem::path file = home() / "taken";
    writeText(file, "mine");
    const Result<WebService::Download> done = runTask(
        WebService::download(QStringLiteral("/download"), QString::fromStdString(file.string()), 1 << 20));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, WebService::downloadFileCode);
    EXPECT_EQ(readFile(file), "mine");
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(WebServiceTest, ACancelledDownloadEndsAtOnceAndLeavesNoFile) {
    service().addFile("download", std::string(200'000, 'b'));
    service().setRoute("/download", {{"throttle", 20'000}});
    WebService::setTimeoutsForTesting(WebService::Timeouts{10s, 10s, 10s});
    const std::filesystem::path file = home() / "cancelled";
    CancelToken cancel;
    QTimer::singleShot(300, [cancel]() mutable { cancel.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    const Result<WebService::Download> done = runTask(WebService::download(
        QStringLiteral("/download"), QString::fromStdString(file.string()), 1 << 20, {}, cancel));
    ASSERT_FALSE(done);
    EXPECT_TRUE(CancelledError::matches(done.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The application's quit comes after its event loop has ended, so nothing would resume a caller
// still waiting for an answer: ending the requests must run those callers to their end itself,
// and run nothing else that waits for the loop.
TEST_F(WebServiceTest, RequestsInFlightAtQuitEndCancelledAndTheirCallersRunToTheirEnd) {
    struct Case {
        const char* name;
        const char* path;     // the service's path, which stalls
        nlohmann::json route; // how it stalls
        std::function<QCoro::Task<>(std::shared_ptr<Outcome>, const std::filesystem::path&)> call;
        bool progressFirst; // wait for some of the body before quitting
    };
    const auto download = [](std::shared_ptr<Outcome> outcome, const std::filesystem::path& file) {
        return awaitCall(
            WebService::download(QStringLiteral("/download"), QString::fromStdString(file.string()), 1 << 20,
                                 [outcome](qint64 received, qint64) { outcome->received = received; }),
            outcome);
    };
    const Case cases[] = {
        {"the version feed, not answered yet",
         "/version.json",
         {{"stall", 20}},
         [](std::shared_ptr<Outcome> outcome, const std::filesystem::path&) {
             return awaitCall(WebService::fetchVersionFeed(), outcome);
         },
         false},
        {"a feedback report, not answered yet",
         "/api/feedback",
         {{"stall", 20}},
         [](std::shared_ptr<Outcome> outcome, const std::filesystem::path&) {
             return awaitCall(WebService::postFeedback(R"({"kind":"bug"})"), outcome);
         },
         false},
        {"a download, not answered yet", "/download", {{"stall", 20}}, download, false},
        {"a download, half received",
         "/download",
         {{"stallAfter", {{"bytes", 30'000}, {"seconds", 20}}}},
         download,
         true},
    };
    WebService::setTimeoutsForTesting(WebService::Timeouts{30s, 30s, 30s});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        service().addFile("download", std::string(65'536, 'd'));
        service().setRoute(c.path, c.route);
        const std::filesystem::path file = home() / (std::string(c.name) + ".tar.xz");
        auto outcome = std::make_shared<Outcome>();
        auto running = c.call(outcome, file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !service().requests().empty(); }, 10'000));
        if (c.progressFirst) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->received > 0; }, 10'000));
        }
        ASSERT_FALSE(outcome->callerFinished);

        // Something else queued for the event loop, as a window's update would be.
        QObject elsewhere;
        bool elsewhereRan = false;
        QMetaObject::invokeMethod(
            &elsewhere, [&elsewhereRan] { elsewhereRan = true; }, Qt::QueuedConnection);

        EXPECT_EQ(WebService::endRequestsInFlight(), 1);
        EXPECT_TRUE(outcome->callerFinished);
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_TRUE(CancelledError::matches(*outcome->error)) << outcome->error->sentence;
        EXPECT_FALSE(elsewhereRan);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(WebService::endRequestsInFlight(), 0);
        // The connection is closed too (by Qt's network thread, which the process must not end
        // before: its teardown would race the abort still queued there).
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return service().hangUps() == std::vector<std::string>{c.path}; }, 10'000));
    }
}

// A reply that finished just before the quit has posted its caller's resumption, which the
// ended event loop will never run: ending the requests runs it, with the answer the reply brought.
TEST_F(WebServiceTest, AReplyFinishedBeforeTheQuitKeepsItsAnswerWhenTheRequestsAreEnded) {
    const auto download = [](std::shared_ptr<Outcome> outcome, const std::filesystem::path& file) {
        return awaitCall(
            WebService::download(QStringLiteral("/download"), QString::fromStdString(file.string()), 1 << 20),
            outcome);
    };
    const auto feed = [](std::shared_ptr<Outcome> outcome, const std::filesystem::path&) {
        return awaitCall(WebService::fetchVersionFeed(), outcome);
    };
    const struct {
        const char* name;
        std::function<QCoro::Task<>(std::shared_ptr<Outcome>, const std::filesystem::path&)> call;
        bool writesFile;
    } cases[] = {{"the version feed", feed, false}, {"a download", download, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        service().addFile("download", std::string(64, 'd'));
        const std::filesystem::path file = home() / (std::string(c.name) + ".tar.xz");
        auto outcome = std::make_shared<Outcome>();
        auto running = c.call(outcome, file); // sends its request at once
        // The manager hears of the reply's end before the exchange does: what it queues then runs
        // before the exchange's resumption, as the quit would.
        auto* manager = QCoreApplication::instance()->findChild<QNetworkAccessManager*>();
        ASSERT_NE(manager, nullptr);
        std::optional<int> ended;
        bool callerFinishedBeforeTheQuit = true;
        QObject quit;
        QObject watch;
        QObject::connect(manager, &QNetworkAccessManager::finished, &watch, [&](QNetworkReply*) {
            QMetaObject::invokeMethod(
                &quit,
                [&] {
                    callerFinishedBeforeTheQuit = outcome->callerFinished;
                    ended = WebService::endRequestsInFlight();
                },
                Qt::QueuedConnection);
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 10'000));
        EXPECT_FALSE(callerFinishedBeforeTheQuit);
        EXPECT_EQ(*ended, 0);
        EXPECT_TRUE(outcome->callerFinished);
        EXPECT_FALSE(outcome->error.has_value()) << outcome->error->sentence;
        if (c.writesFile) {
            EXPECT_EQ(readFile(file), std::string(64, 'd'));
        }
    }
}

} // namespace
