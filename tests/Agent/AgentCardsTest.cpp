/*
 * Tests the agent panel's cards end to end. The fixture builds a request and the bridge queues it.
 * The shown card is then read back the way a screen reader would: its visible texts, its visible
 * buttons by accessible name, its scrollable text wells and its header. A button is clicked and
 * the response body is compared byte for byte. The helpers read whatever card() returns at the
 * moment of the call, so each check sees the card currently on screen. Table rows run one request
 * at a time, and each row ends with cardGone, so the next row starts with an empty queue.
 */
#include "Agent/AgentScrollBlock.h"
#include "Agent/AgentVoiceHint.h"
#include "Agent/QuestionCard.h"
#include "AgentPanelFixture.h"
#include "HUD/AppearEffect.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"

#include <QGraphicsOpacityEffect>
#include <QScrollBar>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The two allow bodies differ in shape: a plan answers with permissionDecision, and a permission
// answers with decision.behavior.
const std::string allowPlan =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
const std::string allowPermission =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";

} // namespace

class AgentCardsTest : public AgentPanelFixture {
protected:
    // Every text and button on the card, by the names a screen reader reads.
    QStringList texts() {
        QStringList names;
        if (!card())
            return names;
        // One millisecond of event loop lets a new card's layout assign heights before they are
        // compared.
        QTest::qWait(1); // the layout settles
        for (DSText* text : card()->findChildren<DSText*>())
            if (text->isVisibleTo(card())) {
                names << text->text();
                // A text whose height is below heightForWidth at its own width would be clipped.
                EXPECT_GE(text->height(), text->heightForWidth(text->width()))
                    << text->text().toStdString() << ": cut to fewer lines than it needs";
            }
        return names;
    }
    QStringList buttons() {
        QStringList names;
        if (!card())
            return names;
        for (QAbstractButton* each : card()->findChildren<QAbstractButton*>())
            if (each->isVisibleTo(card()))
                names << each->accessibleName();
        return names;
    }
    QStringList wells() {
        QStringList shown;
        if (!card())
            return shown;
        // Each QTextEdit's plain text is collected, so markup in a plan comes back exactly as
        // sent.
        for (QTextEdit* text : card()->findChildren<QTextEdit*>())
            shown << text->toPlainText();
        return shown;
    }
    QString header() {
        // Needs a card on screen: unlike the other helpers, it does not check card() for null.
        for (QWidget* widget : card()->findChildren<QWidget*>())
            if (widget->accessibleName().startsWith(QStringLiteral("orchard")))
                return widget->accessibleName();
        return {};
    }
    bool cardGone() {
        // Both the bridge's queue and the panel must drop the request within two seconds.
        return waitFor([&] { return bridge().pending().empty() && !card(); }, 2000);
    }
};

TEST_F(AgentCardsTest, PlanCardApprovesOrRejectsWithTheExactAnswer) {
    struct Row {
        const char* button;
        std::string body;
    };
    const Row rows[] = {
        {"Approve", allowPlan},
        {"Reject",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Rejected in Corvalen."}})"},
    };
    for (const Row& row : rows) {
        // The markup and the newline must reach the well untouched, not rendered.
        const std::string id = request(plan("1. Move <b>x</b> to src/b\n2. Test"), 1);
        ASSERT_TRUE(card()) << row.button;
        EXPECT_EQ(header(), QStringLiteral("orchard \u00B7 feature/pears"));
        EXPECT_EQ(texts(), QStringList({QStringLiteral("Approve this plan?"),
                                        QStringLiteral("hold to answer out loud")}));
        EXPECT_EQ(wells(), QStringList{QStringLiteral("1. Move <b>x</b> to src/b\n2. Test")})
            << "shown as written";
        EXPECT_EQ(buttons(), QStringList({QStringLiteral("Approve"), QStringLiteral("Reject")}));
        click(QString::fromLatin1(row.button));
        EXPECT_EQ(response(id), row.body) << row.button;
        EXPECT_TRUE(cardGone()) << row.button;
    }
}

// 500 lines far exceed the well. It stops at 190 px, scrolls over more than 5000 px and keeps the
// panel within 460 px. Its fade band lets clicks through and ends at the viewport's bottom.
TEST_F(AgentCardsTest, ALongPlanScrollsInsideItsWell) {
    std::string lines;
    for (int line = 1; line <= 500; ++line)
        lines += std::to_string(line) + ". Change file number " + std::to_string(line) + "\n";
    request(plan(lines), 1);
    auto* well = card()->findChild<AgentScrollBlock*>();
    ASSERT_TRUE(well);
    // 50 ms lets the layout and the scroll range settle before anything is measured.
    QTest::qWait(50);
    EXPECT_EQ(well->height(), 190);
    EXPECT_GT(well->verticalScrollBar()->maximum(), 5000) << "the text runs on below";
    EXPECT_LE(panel()->height(), 460);
    EXPECT_TRUE(well->fadeBand()->isVisible());
    EXPECT_TRUE(well->fadeBand()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(well->fadeBand()->geometry().bottom(), well->viewport()->geometry().bottom());
}

// Always is offered only when the request maps to one exact rule: a single-line command without a
// wildcard, or a file tool's path. A two-line command, a wildcard or an empty detail gets only
// Allow once and Deny, with no caption or tooltip.
TEST_F(AgentCardsTest, PermissionCardOffersAlwaysOnlyForARuleItCanWrite) {
    const std::string folder = project();
    struct Row {
        const char* name;
        std::string tool;
        Json input;
        QString headline;
        QStringList wells;
        QStringList buttons;
        QString caption; // empty: none
        QString tooltip;
    };
    const Row rows[] = {
        {"a command with a rule",
         "Bash",
         {{"command", "npm test"}},
         QStringLiteral("Claude wants to run a command"),
         {QStringLiteral("npm test")},
         {QStringLiteral("Allow once"), QStringLiteral("Always"), QStringLiteral("Deny")},
         QStringLiteral("Always allows exactly this command in orchard."),
         QStringLiteral("Adds Bash(npm test) to this project's .claude/settings.local.json")},
        {"a command of two lines",
         "Bash",
         {{"command", "cd build\nmake"}},
         QStringLiteral("Claude wants to run a command"),
         {QStringLiteral("cd build\nmake")},
         {QStringLiteral("Allow once"), QStringLiteral("Deny")},
         {},
         {}},
        {"a command with a wildcard",
         "Bash",
         {{"command", "rm -rf build/*"}},
         QStringLiteral("Claude wants to run a command"),
         {QStringLiteral("rm -rf build/*")},
         {QStringLiteral("Allow once"), QStringLiteral("Deny")},
         {},
         {}},
        {"a file tool",
         "Edit",
         {{"file_path", folder + "/README.md"}},
         QStringLiteral("Claude wants to use Edit"),
         {QString::fromStdString(folder + "/README.md")},
         {QStringLiteral("Allow once"), QStringLiteral("Always"), QStringLiteral("Deny")},
         QStringLiteral("Always allows Edit on this file in orchard."),
         QStringLiteral("Adds Edit(/") + QString::fromStdString(folder) +
             QStringLiteral("/README.md) to this project's .claude/settings.local.json")},
        {"an empty detail",
         "WebSearch",
         Json::object(),
         QStringLiteral("Claude wants to use WebSearch"),
         {},
         {QStringLiteral("Allow once"), QStringLiteral("Deny")},
         {},
         {}},
    };
    for (const Row& row : rows) {
        const std::string id = request(permission(row.tool, row.input), 1);
        ASSERT_TRUE(card()) << row.name;
        QStringList expectedTexts{row.headline};
        if (!row.caption.isEmpty())
            expectedTexts << row.caption;
        EXPECT_EQ(texts(), expectedTexts) << row.name;
        EXPECT_EQ(wells(), row.wells) << row.name;
        EXPECT_EQ(buttons(), row.buttons) << row.name;
        // No voice hint on permission cards, matching the bridge's refusal of spoken answers to
        // permissions.
        EXPECT_FALSE(card()->findChild<AgentVoiceHint*>()) << row.name << ": answered only by a click";
        // Only rows that offer Always check the tooltip, which names the exact rule and the file
        // it goes into.
        if (QAbstractButton* always = button(QStringLiteral("Always"))) {
            EXPECT_EQ(always->toolTip(), row.tooltip) << row.name;
        }
        click(QStringLiteral("Allow once"));
        EXPECT_EQ(response(id), allowPermission) << row.name;
        EXPECT_TRUE(cardGone()) << row.name;
    }
    // Every row was allowed once, so the project must still have no settings folder.
    EXPECT_FALSE(fs::exists(fs::path(folder) / ".claude")) << "allowing once writes no rule";

    // Deny answers with behavior deny and a fixed message.
    const std::string denied = request(permission("Bash", {{"command", "npm test"}}), 1);
    click(QStringLiteral("Deny"));
    EXPECT_EQ(
        response(denied),
        R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied in Corvalen."},"hookEventName":"PermissionRequest"}})");
    EXPECT_TRUE(cardGone());
}

// Always writes the offered rule into the project's settings and answers with the same allow body
// as Allow once.
TEST_F(AgentCardsTest, AlwaysWritesTheRuleIntoTheProjectAndAllows) {
    const std::string folder = project();
    const std::string id = request(permission("Bash", {{"command", "npm test"}}), 1);
    click(QStringLiteral("Always"));
    EXPECT_EQ(response(id), allowPermission);
    EXPECT_TRUE(cardGone());
    const Json settings = Json::parse(readText(fs::path(folder) / ".claude" / "settings.local.json"));
    EXPECT_EQ(settings["permissions"]["allow"], Json::array({"Bash(npm test)"}));
}

// Dismiss answers with an empty body. Without a closing message, the card says so in text instead
// of showing an empty well.
TEST_F(AgentCardsTest, FinishedCardDismissesWithoutAnAnswer) {
    struct Row {
        const char* name;
        std::string message;
        QStringList texts;
        QStringList wells;
    };
    const Row rows[] = {
        {"with a message",
         "Done \u2014 all green.",
         {QStringLiteral("Claude finished"), QStringLiteral("hold to reply and keep it going")},
         {QStringLiteral("Done \u2014 all green.")}},
        {"without a message",
         "",
         {QStringLiteral("Claude finished"), QStringLiteral("No closing message."),
          QStringLiteral("hold to reply and keep it going")},
         {}},
    };
    for (const Row& row : rows) {
        const std::string id = request(finished(row.message), 1);
        EXPECT_EQ(texts(), row.texts) << row.name;
        EXPECT_EQ(wells(), row.wells) << row.name;
        EXPECT_EQ(buttons(), QStringList{QStringLiteral("Dismiss")}) << row.name;
        click(QStringLiteral("Dismiss"));
        EXPECT_EQ(response(id), "") << row.name << ": the turn ends as the agent meant";
        EXPECT_TRUE(cardGone()) << row.name;
    }
}

// A single question with single choice needs no Send, because clicking an option answers it. The
// response echoes the questions under updatedInput, with the answers keyed by question text.
TEST_F(AgentCardsTest, OneQuestionIsAnsweredByTheFirstClick) {
    const std::string id =
        request(question(Json::array({{{"question", "Which backend?"},
                                       {"header", "Backend"},
                                       {"multiSelect", false},
                                       {"options",
                                        {{{"label", "CPU & GPU"}, {"description", "Fastest"}},
                                         {{"label", "CPU only"}, {"description", ""}}}}}})),
                1);
    // A description is shown only when non-empty: "Fastest" appears, and the empty one adds no
    // text.
    EXPECT_EQ(texts(), QStringList({QStringLiteral("Which backend?"), QStringLiteral("CPU & GPU"),
                                    QStringLiteral("Fastest"), QStringLiteral("CPU only"),
                                    QStringLiteral("hold to answer out loud")}))
        << "no header, no send row";
    EXPECT_FALSE(button(QStringLiteral("Send")));
    click(QStringLiteral("CPU & GPU"));
    EXPECT_EQ(
        response(id),
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Which backend?":"CPU & GPU"},"questions":[{"header":"Backend","multiSelect":false,"options":[{"description":"Fastest","label":"CPU & GPU"},{"description":"","label":"CPU only"}],"question":"Which backend?"}]}}})");
    EXPECT_TRUE(cardGone());
}

TEST_F(AgentCardsTest, SendWaitsUntilEveryQuestionHasAChoice) {
    // Send is dimmed through an opacity effect, and a button without an effect counts as fully
    // opaque.
    auto sendOpacity = [&] {
        auto* effect =
            qobject_cast<QGraphicsOpacityEffect*>(button(QStringLiteral("Send"))->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    auto progress = [&] { return card()->findChild<QuestionCard*>()->progressText()->text(); };

    // One question that takes several answers: one choice is held, and a second click moves it.
    const std::string one =
        request(question(Json::array({{{"question", "Which checks?"},
                                       {"multiSelect", true},
                                       {"options", {{{"label", "Lint"}}, {{"label", "Unit"}}}}}})),
                1);
    ASSERT_TRUE(button(QStringLiteral("Send")));
    EXPECT_FALSE(button(QStringLiteral("Send"))->isEnabled());
    EXPECT_DOUBLE_EQ(sendOpacity(), 0.4);
    EXPECT_EQ(progress(), QStringLiteral("0 of 1 answered"));
    // In a multi-select question the second click replaces the first, so the answer sent is "Unit"
    // alone.
    click(QStringLiteral("Lint"));
    click(QStringLiteral("Unit"));
    EXPECT_FALSE(answered(one)) << "a choice alone does not send";
    EXPECT_TRUE(button(QStringLiteral("Send"))->isEnabled());
    EXPECT_DOUBLE_EQ(sendOpacity(), 1.0);
    EXPECT_EQ(progress(), QStringLiteral("1 of 1 answered"));
    click(QStringLiteral("Send"));
    EXPECT_NE(response(one).find(R"("answers":{"Which checks?":"Unit"})"), std::string::npos);
    EXPECT_TRUE(cardGone());

    // Two questions: numbered titles; "Send" stays off until both have a choice.
    const std::string two =
        request(question(Json::array(
                    {{{"question", "Which backend should the benchmark use on this machine?"},
                      {"options", {{{"label", "CPU"}}, {{"label", "GPU"}}}}},
                     {{"question", "Ship it?"}, {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}}})),
                1);
    EXPECT_TRUE(
        texts().contains(QStringLiteral("1. Which backend should the benchmark use on this machine?")));
    EXPECT_TRUE(texts().contains(QStringLiteral("2. Ship it?")));
    click(QStringLiteral("GPU"));
    EXPECT_FALSE(button(QStringLiteral("Send"))->isEnabled());
    EXPECT_EQ(progress(), QStringLiteral("1 of 2 answered"));
    click(QStringLiteral("Send"));
    EXPECT_FALSE(answered(two)) << "a disabled Send sends nothing";
    click(QStringLiteral("Yes"));
    click(QStringLiteral("Send"));
    // The answers come out in key order, "Ship it?" before the longer question, not in the order
    // the questions were asked.
    EXPECT_NE(
        response(two).find(
            R"("answers":{"Ship it?":"Yes","Which backend should the benchmark use on this machine?":"GPU"})"),
        std::string::npos);
    EXPECT_TRUE(cardGone());

    // A question without options shows only its title; alone it can be answered by voice only.
    const std::string free =
        request(question(Json::array({{{"question", "What name?"}, {"options", Json::array()}}})), 1);
    EXPECT_EQ(texts(),
              QStringList({QStringLiteral("What name?"), QStringLiteral("hold to answer out loud")}));
    EXPECT_TRUE(buttons().isEmpty());
    EXPECT_TRUE(bridge().deliverSpoken(QStringLiteral("Corvalen")));
    EXPECT_NE(response(free).find(R"("answers":{"What name?":"Corvalen"})"), std::string::npos);
}

// The stepper shows a position only while two or more requests are pending, and a new request
// shows at the newest end. Answering an older card answers that card's own request and leaves the
// rest queued.
TEST_F(AgentCardsTest, TheStepperWalksTheQueueAndAnOlderCardAnswersItsOwnRequest) {
    const std::string first = request(finished("first"), 1);
    EXPECT_TRUE(card()->positionText().isEmpty()) << "one pending: no stepper";
    const std::string second = request(finished("second"), 2);
    EXPECT_EQ(card()->positionText(), QStringLiteral("2 of 2"));
    EXPECT_EQ(card()->request().id.toStdString(), second);
    EXPECT_FALSE(button(QStringLiteral("Newer request"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("Older request"))->isEnabled());

    click(QStringLiteral("Older request"));
    EXPECT_EQ(card()->positionText(), QStringLiteral("1 of 2"));
    EXPECT_EQ(card()->request().id.toStdString(), first);
    EXPECT_FALSE(button(QStringLiteral("Older request"))->isEnabled());
    click(QStringLiteral("Dismiss"));
    EXPECT_EQ(response(first), "");
    ASSERT_EQ(bridge().pending().size(), 1u);
    EXPECT_EQ(bridge().pending().front().id.toStdString(), second) << "the newest stays pending";
    EXPECT_EQ(card()->request().id.toStdString(), second);
    EXPECT_TRUE(card()->positionText().isEmpty());
    EXPECT_TRUE(bridge().deliverSpoken(QStringLiteral("Carry on")));
    // A spoken reply to a finished card keeps the agent going: it blocks the stop and gives the
    // reply as the reason.
    EXPECT_EQ(response(second), R"({"decision":"block","reason":"Carry on"})");

    // Three pending, the user on 2 of 3: a fourth keeps the distance from the newest end.
    request(finished("a"), 1);
    const std::string b = request(finished("b"), 2);
    request(finished("c"), 3);
    // The second step comes a moment after its card appeared, well within the delay that guards
    // the answering buttons.
    click(QStringLiteral("Older request"));
    QTest::qWait(100);
    QTest::mouseClick(button(QStringLiteral("Older request")), Qt::LeftButton);
    EXPECT_EQ(card()->positionText(), QStringLiteral("1 of 3")) << "quick steps are not held back";
    QTest::qWait(100);
    QTest::mouseClick(button(QStringLiteral("Newer request")), Qt::LeftButton);
    EXPECT_EQ(card()->positionText(), QStringLiteral("2 of 3"));
    // The user was on b, one step from the newest. After d arrives the view is again one step from
    // the newest, at 3 of 4, which is c, not the b shown before.
    request(finished("d"), 4);
    EXPECT_EQ(card()->positionText(), QStringLiteral("3 of 4"));
    EXPECT_EQ(card()->request().kind.text, QStringLiteral("c")) << "the one that was newest before";
    (void)b;
}

// The queue can change the card under a pointer about to click. A click that began before the
// card it lands on was shown, or on the card it replaced, must not answer a request the user has
// not seen.
TEST_F(AgentCardsTest, ACardSwappedUnderThePointerDoesNotTakeTheClick) {
    const std::string seen = request(plan("The plan the user read"), 1);
    // Waiting past pressDelayMs makes the first card old enough to take clicks, so the click below
    // is refused only because of the swap.
    QTest::qWait(AgentCardView::pressDelayMs + 50);
    const std::string unseen = request(plan("A plan that just arrived"), 2);
    ASSERT_EQ(card()->request().id.toStdString(), unseen);
    // The click lands on a card that was shown for no time at all, so nothing is answered.
    QTest::mouseClick(button(QStringLiteral("Approve")), Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_FALSE(answered(unseen)) << "approved a plan shown for a moment only";
    EXPECT_FALSE(answered(seen));
    EXPECT_EQ(bridge().pending().size(), 2u);

    // Pressed on one card, released on the next one's button.
    QTest::qWait(AgentCardView::pressDelayMs + 50);
    // The press starts on the unseen card, and then the third request replaces it; the release
    // after the delay lands on a card the press did not begin on.
    QTest::mousePress(button(QStringLiteral("Approve")), Qt::LeftButton);
    const std::string third = request(plan("Another one"), 3);
    QTest::qWait(AgentCardView::pressDelayMs + 50);
    QTest::mouseRelease(button(QStringLiteral("Approve")), Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_FALSE(answered(third));
    EXPECT_FALSE(answered(unseen));

    // The third card has now been on screen long enough for click to answer it.
    click(QStringLiteral("Approve"));
    EXPECT_EQ(response(third), allowPlan) << "a card on screen long enough takes its click";
}

// Only a card that replaces another fades in, and the effect is removed once it is done. Answering
// the shown card fades in the card left behind, even while that card's own fade is still running.
TEST_F(AgentCardsTest, ACardThatReplacesTheShownOneFadesIn) {
    request(finished("one"), 1);
    EXPECT_FALSE(AppearEffect::of(card())) << "the first card comes with the panel's rise";
    request(finished("two"), 2);
    ASSERT_TRUE(AppearEffect::of(card()));
    EXPECT_LT(AppearEffect::of(card())->opacity(), 1.0);
    EXPECT_TRUE(waitFor([&] { return !AppearEffect::of(card()); }, 2000))
        << "the effect goes when it is done";
    bridge().dismissCurrent();
    EXPECT_TRUE(AppearEffect::of(card())) << "as does the card left when the shown one is answered";
    bridge().dismissCurrent(); // while the last card still fades in
    EXPECT_TRUE(cardGone());
}
