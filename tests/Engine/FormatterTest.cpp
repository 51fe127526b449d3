#include "Engine/Formatter.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Mode.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "Platform/NoSystemLanguageModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;
using ModelAvailability = SystemLanguageModel::Availability;

namespace {

class FormatterTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        model = std::make_shared<FakeSystemLanguageModel>();
        Formatter::setSystemModel(model);
    }

    void TearDown() override {
        settle();
        TestEnvironment::TearDown();
    }

    // Lets the racer that lost finish its cancel on the event loop.
    static void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    std::shared_ptr<FakeSystemLanguageModel> model;
    QElapsedTimer clock;
};

TEST_F(FormatterTest, AvailabilityFollowsTheModelAndEveryOtherReasonIsDeviceNotEligible) {
    const std::pair<ModelAvailability, Formatter::Availability> table[] = {
        {ModelAvailability::available, Formatter::Availability::available},
        {ModelAvailability::switchedOff, Formatter::Availability::appleIntelligenceNotEnabled},
        {ModelAvailability::modelNotReady, Formatter::Availability::modelNotReady},
        {ModelAvailability::deviceNotEligible, Formatter::Availability::deviceNotEligible},
        {ModelAvailability::otherReason, Formatter::Availability::deviceNotEligible},
    };
    for (const auto& [reported, expected] : table) {
        model->currentAvailability = reported;
        EXPECT_EQ(Formatter::availability(), expected) << static_cast<int>(reported);
    }
}

TEST_F(FormatterTest, OnLinuxThereIsNoModelAndFormatNeverBlocksATake) {
    Formatter::setSystemModel(nullptr);
    EXPECT_EQ(Formatter::availability(), Formatter::Availability::deviceNotEligible);

    clock.start();
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::format(QStringLiteral("hello"), QString()));
    EXPECT_FALSE(answer.has_value());
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(Formatter::accept(answer, QStringLiteral("hello")), QStringLiteral("hello"));

    // Asked directly, the Linux model says why instead of pretending to answer.
    NoSystemLanguageModel none;
    const std::optional<Result<QString>> direct =
        QCoro::waitFor([&]() -> QCoro::Task<std::optional<Result<QString>>> {
            const QString request = QStringLiteral("x");
            const QString instructions = QStringLiteral("y");
            const CancelToken token;
            co_return co_await none.respond(request, instructions, token);
        }());
    ASSERT_TRUE(direct.has_value());
    ASSERT_FALSE(direct->ok());
    EXPECT_NE(direct->error().sentence.find("No on-device language model"), std::string::npos);
}

TEST_F(FormatterTest, InstructionsAreThePromptTrimmedOrTheCleanUpPrompt) {
    EXPECT_EQ(Formatter::instructions(QString()), Mode::cleanUpInstructions());
    EXPECT_EQ(Formatter::instructions(QStringLiteral(" \n\t ")), Mode::cleanUpInstructions());
    EXPECT_EQ(Formatter::instructions(QStringLiteral("\n\n  Write it as a list.\n\n")),
              QStringLiteral("Write it as a list."));

    const QString fallback = Mode::cleanUpInstructions();
    EXPECT_EQ(fallback.size(), 296);
    EXPECT_EQ(fallback.toUtf8().size(), 298);
    EXPECT_TRUE(fallback.contains(QStringLiteral(" \u2014 ")));
}

TEST_F(FormatterTest, AcceptTrimsTheAnswerAndFallsBackToTheCleanedText) {
    const QString raw = QStringLiteral("the cleaned text");
    const std::pair<std::optional<QString>, QString> table[] = {
        {std::nullopt, raw},
        {QString(), raw},
        {QStringLiteral(" \n\t\n "), raw},
        {QStringLiteral("\n\nRewritten text.\n\n"), QStringLiteral("Rewritten text.")},
        {QStringLiteral("Kept as is"), QStringLiteral("Kept as is")},
    };
    for (const auto& [answer, expected] : table)
        EXPECT_EQ(Formatter::accept(answer, raw), expected)
            << answer.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST_F(FormatterTest, AnAnswerInTimeIsDeliveredTrimmed) {
    model->delay = 50ms;
    model->reply = QStringLiteral("\nMeet at six.\n");

    const std::optional<QString> answer = QCoro::waitFor(
        Formatter::format(QStringLiteral("meet at five no wait six"), QStringLiteral("  Be terse. ")));

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Formatter::accept(answer, QStringLiteral("meet at five no wait six")),
              QStringLiteral("Meet at six."));
    ASSERT_EQ(model->requests.size(), 1u);
    EXPECT_EQ(model->requests[0].request, QStringLiteral("meet at five no wait six"));
    EXPECT_EQ(model->requests[0].instructions, QStringLiteral("Be terse."));
}

TEST_F(FormatterTest, AnAnswerAfterTheLimitIsDroppedAndTheRequestCancelled) {
    model->delay = 2s;
    model->reply = QStringLiteral("too late");

    clock.start();
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::respond(QStringLiteral("text"), QStringLiteral("rules"), 150ms));
    const qint64 elapsed = clock.elapsed();
    settle();

    EXPECT_FALSE(answer.has_value());
    EXPECT_GE(elapsed, 140);
    EXPECT_LT(elapsed, 1500) << "the timer wins; nothing waits for the answer";
    EXPECT_EQ(model->cancelledRequests, 1);
    EXPECT_EQ(model->finishedRequests, 0);
}

TEST_F(FormatterTest, AnEarlyFailureReturnsAtOnceWithoutWaitingForTheTimer) {
    model->reply = CorvalenError{EIO, "The model failed."};

    clock.start();
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::format(QStringLiteral("text"), QString()));

    EXPECT_FALSE(answer.has_value());
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_EQ(model->requests.size(), 1u);
    EXPECT_EQ(model->requests[0].instructions, Mode::cleanUpInstructions());
}

TEST_F(FormatterTest, AnEmptyAnswerDeliversTheCleanedText) {
    model->reply = QStringLiteral("  \n ");
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::format(QStringLiteral("cleaned"), QString()));
    EXPECT_EQ(Formatter::accept(answer, QStringLiteral("cleaned")), QStringLiteral("cleaned"));
}

TEST_F(FormatterTest, AModelSwitchedOffAfterTheCheckIsNotAsked) {
    ASSERT_EQ(Formatter::availability(), Formatter::Availability::available);
    model->currentAvailability = ModelAvailability::switchedOff;

    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::format(QStringLiteral("text"), QString()));

    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(model->requests.empty());
}

// The real limit, once: an answer that would come just after ten seconds is not waited for.
TEST_F(FormatterTest, FormatGivesUpAfterTenSeconds) {
    model->delay = 10300ms;
    model->reply = QStringLiteral("almost");

    clock.start();
    const std::optional<QString> answer =
        QCoro::waitFor(Formatter::format(QStringLiteral("text"), QString()));
    const qint64 elapsed = clock.elapsed();
    settle();

    EXPECT_FALSE(answer.has_value());
    EXPECT_GE(elapsed, 9990);
    EXPECT_LT(elapsed, 10300);
    EXPECT_EQ(model->cancelledRequests, 1);
}

} // namespace
