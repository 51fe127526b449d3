#include "Updates/UpdateChecker.h"
#include "Harness/FakeService.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/WebService.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>

using namespace std::chrono_literals;

namespace {

QCoro::Task<> checkThenMark(bool quiet, std::shared_ptr<bool> finished) {
    auto running = UpdateChecker::run(quiet);
    co_await std::move(running);
    *finished = true;
}

TEST(UpdateCheckerVersions, isNewerComparesDottedNumbers) {
    struct Row {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Row rows[] = {
        {"1.4.0", "1.4.0", false},  {"1.4", "1.4.0", false},              // a missing piece counts 0
        {"1.10", "1.9", true},                                            // numbers, not text
        {"2.0-beta", "2.0", false},                                       // "0-beta" is no number: 0
        {"1.2.1", "1.2", true},     {"1.3", "1.4.0", false},              // older
        {"1..2", "1.1", true},                                            // empty pieces dropped: 1.2
        {".1.2.", "1.2", false},    {"+2", "1", true},                    // a sign is allowed
        {"-1", "0", false},         {"99999999999999999999", "1", false}, // overflow counts 0
        {"hello", "0.1.0", false},  {"9.0/../../x", "8.9", true}, // 9, then pieces that are no numbers
        {"", "0", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UpdateChecker::isNewer(QString::fromUtf8(row.candidate), QString::fromUtf8(row.current)),
                  row.newer)
            << row.candidate << " vs " << row.current;
}

// Records what a check shows instead of opening windows and alerts.
class RecordingPresenter : public UpdateChecker::Presenter {
public:
    void offer(const QString& version) override { shown.push_back("offer " + version.toStdString()); }
    void upToDate(const QString& running) override { shown.push_back("up to date " + running.toStdString()); }
    void failed() override { shown.push_back("failed"); }
    std::vector<std::string> shown;
};

class UpdateCheckerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(FakeService::shared().isRunning());
        FakeService::shared().reset();
        UpdateChecker::setPresenter(&presenter);
        QCoreApplication::setApplicationVersion(QStringLiteral("1.4.0"));
    }
    void TearDown() override {
        WebService::setTimeoutsForTesting(std::nullopt);
        UpdateChecker::setPresenter(nullptr);
        QCoreApplication::setApplicationVersion(QString());
        TestEnvironment::TearDown();
    }
    std::vector<std::string> check(bool quiet) {
        presenter.shown.clear();
        auto checked = [](bool isQuiet) -> QCoro::Task<bool> {
            auto running = UpdateChecker::run(isQuiet);
            co_await std::move(running);
            co_return true;
        };
        runTask(checked(quiet), 20'000);
        return presenter.shown;
    }
    RecordingPresenter presenter;
};

using Shown = std::vector<std::string>;

TEST_F(UpdateCheckerTest, quietChecksOfferOnlyANewerVersionNotSkipped) {
    struct Row {
        const char* feed;
        const char* skipped; // null: none
        bool quiet;
        Shown shown;
    };
    const Row rows[] = {
        {"1.5", nullptr, true, {"offer 1.5"}},
        {"1.5", "1.5", true, {}},
        {"1.5", "1.4.9", true, {"offer 1.5"}},
        {"1.5", "1.5", false, {"offer 1.5"}}, // a manual check offers a skipped version again
        {"1.4.0", nullptr, true, {}},
        {"1.4", nullptr, false, {"up to date 1.4.0"}},
        {"1.3", nullptr, false, {"up to date 1.4.0"}},
    };
    for (const Row& row : rows) {
        FakeService::shared().setVersion(row.feed);
        if (row.skipped)
            Preferences::standard().set(QLatin1String(PreferenceKeys::updateSkippedVersionKey), row.skipped);
        else
            Preferences::standard().remove(QLatin1String(PreferenceKeys::updateSkippedVersionKey));
        EXPECT_EQ(check(row.quiet), row.shown) << row.feed << (row.quiet ? " quiet" : " manual");
    }
}

TEST_F(UpdateCheckerTest, feedsThatAreNoVersionAreFailures) {
    struct Row {
        const char* name;
        nlohmann::json route;
        Shown manual;
        Shown quiet;
    };
    const Row rows[] = {
        {"html page",
         {{"body", "<html>Service unavailable</html>"}, {"contentType", "text/html"}},
         {"failed"},
         {}},
        {"version as a number", {{"json", {{"version", 9}}}}, {"failed"}, {}},
        {"no version", {{"json", {{"latest", "9.0"}}}}, {"failed"}, {}},
        {"empty body", {{"body", ""}}, {"failed"}, {}},
        {"hello", {{"json", {{"version", "hello"}}}}, {"up to date 1.4.0"}, {}},
        {"a path as version",
         {{"json", {{"version", "9.0/../../x"}}}},
         {"offer 9.0/../../x"},
         {"offer 9.0/../../x"}},
        // The status is not looked at: a body that decodes is the answer.
        {"error status with a version",
         {{"status", 500}, {"json", {{"version", "9.0"}}}},
         {"offer 9.0"},
         {"offer 9.0"}},
    };
    for (const Row& row : rows) {
        FakeService::shared().setRoute("/version.json", row.route);
        EXPECT_EQ(check(false), row.manual) << row.name;
        EXPECT_EQ(check(true), row.quiet) << row.name;
    }
}

TEST_F(UpdateCheckerTest, aRunningVersionThatIsMissingCountsZero) {
    QCoreApplication::setApplicationVersion(QString());
    FakeService::shared().setVersion("0.0");
    EXPECT_EQ(check(false), Shown{"up to date "});
    FakeService::shared().setVersion("0.0.1");
    EXPECT_EQ(check(false), Shown{"offer 0.0.1"});
}

// Quitting ends a check still waiting for the feed; it has nothing to say then, even to a user
// who asked for it (an alert would hold the quit in its own event loop).
TEST_F(UpdateCheckerTest, aCheckEndedByQuittingShowsNothing) {
    WebService::setTimeoutsForTesting(WebService::Timeouts{30s, 30s, 30s});
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "manual");
        FakeService::shared().reset();
        FakeService::shared().setVersion("9.0");
        FakeService::shared().setRoute("/version.json", {{"stall", 20}});
        presenter.shown.clear();
        auto finished = std::make_shared<bool>(false);
        auto checking = checkThenMark(quiet, finished);
        ASSERT_TRUE(waitFor([] { return !FakeService::shared().requests().empty(); }, 10'000));

        EXPECT_EQ(WebService::endRequestsInFlight(), 1);
        EXPECT_TRUE(*finished);
        EXPECT_EQ(presenter.shown, Shown{});
        // The check's connection is closed, not left to the server: Qt's network thread does
        // that once it takes the abort. Until then the process must not end, or its teardown
        // races the abort still queued to that thread and leaves the thread's objects behind.
        EXPECT_TRUE(waitFor(
            [] { return FakeService::shared().hangUps() == std::vector<std::string>{"/version.json"}; },
            10'000));
    }
}

} // namespace
