#include "Updates/UpdateView.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeWorkspace.h"
#include "Support/AppLinks.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/AuxWindows.h"
#include "UI/CardWindowHeader.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/InfoCard.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using Phase = UpdateInstaller::Phase;
using Kind = Phase::Kind;
using State = UpdateView::StepState;

// An installer whose phase the test sets, recording the installs asked of it.
class ScriptedInstaller : public UpdateInstaller {
public:
    ScriptedInstaller() : UpdateInstaller(Setup{}) {}
    void install(const QString& version) override { installs.push_back(version); }
    void go(Kind kind, const QString& failure = {}) { setPhase({kind, failure}); }
    std::vector<QString> installs;
};

TEST(UpdateViewStates, eachCardFollowsThePhase) {
    struct Row {
        Phase phase;
        int failedStep;
        std::array<State, 3> cards;
    };
    const Row rows[] = {
        {{Kind::idle, {}}, 0, {State::pending, State::pending, State::pending}},
        {{Kind::downloading, {}}, 0, {State::active, State::pending, State::pending}},
        {{Kind::verifying, {}}, 0, {State::done, State::active, State::pending}},
        {{Kind::installing, {}}, 0, {State::done, State::done, State::active}},
        {Phase::failed(QStringLiteral("x")), 0, {State::failed, State::pending, State::pending}},
        {Phase::failed(QStringLiteral("x")), 1, {State::done, State::failed, State::pending}},
        {Phase::failed(QStringLiteral("x")), 2, {State::done, State::done, State::failed}},
        // The failed step only matters in the failed phase.
        {{Kind::downloading, {}}, 2, {State::active, State::pending, State::pending}},
    };
    for (const Row& row : rows)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(UpdateView::state(i, row.phase, row.failedStep), row.cards[i])
                << "phase " << static_cast<int>(row.phase.kind) << " failedStep " << row.failedStep
                << " card " << i;
}

class UpdateViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.4.0"));
    }
    void TearDown() override {
        AuxWindows::destroyAll();
        QCoreApplication::setApplicationVersion(QString());
        TestEnvironment::TearDown();
    }
    static std::vector<State> states(const UpdateView& view) {
        std::vector<State> out;
        for (InfoCard* card : view.cards())
            out.push_back(static_cast<State>(card->property("stepState").toInt()));
        return out;
    }
    ScriptedInstaller installer;
    FakeWorkspace workspace;
};

TEST_F(UpdateViewTest, failedStepIsTheStepThatWasRunning) {
    struct Row {
        std::vector<Kind> before;
        int failedStep;
    };
    const Row rows[] = {
        {{}, 0},
        {{Kind::downloading}, 0},
        {{Kind::downloading, Kind::verifying}, 1},
        {{Kind::downloading, Kind::verifying, Kind::installing}, 2},
    };
    for (const Row& row : rows) {
        installer.go(Kind::idle);
        UpdateView view(QStringLiteral("2.0"), &installer);
        for (Kind kind : row.before)
            installer.go(kind);
        installer.go(Kind::failed, QStringLiteral("Refused."));
        EXPECT_EQ(view.failedStep(), row.failedStep) << row.before.size();
        EXPECT_EQ(view.cards()[row.failedStep]->bodyText()->text(), QStringLiteral("Refused."));
        EXPECT_EQ(view.cards()[row.failedStep]->fill(), DS::dangerDim);
    }
    // A window opened over an installer that already failed marks the Download card.
    installer.go(Kind::downloading);
    installer.go(Kind::verifying);
    installer.go(Kind::failed, QStringLiteral("Refused."));
    UpdateView late(QStringLiteral("2.0"), &installer);
    EXPECT_EQ(late.failedStep(), 0);
    EXPECT_EQ(states(late), (std::vector<State>{State::failed, State::pending, State::pending}));
}

TEST_F(UpdateViewTest, headerAndFooterFollowThePhase) {
    UpdateView view(QStringLiteral("2.0"), &installer);
    struct Row {
        std::function<void()> go;
        QString title;
        QString subtitle;
        QStringList buttons;
        bool checkbox;
    };
    const QString open = QStringLiteral("Open ") + AppLinks::site().host();
    const Row rows[] = {
        {[] {},
         QStringLiteral("Corvalen 2.0 is available"),
         QStringLiteral("You’re on 1.4.0. Here is what Install and Relaunch does."),
         {QStringLiteral("Later"), QStringLiteral("Install and Relaunch")},
         true},
        {[&] { installer.go(Kind::downloading); },
         QStringLiteral("Updating to Corvalen 2.0"),
         QStringLiteral(
             "You can close this window. Corvalen reopens on its own when the update is in place."),
         {QStringLiteral("Hide")},
         false},
        {[&] { installer.go(Kind::verifying); },
         QStringLiteral("Updating to Corvalen 2.0"),
         QStringLiteral(
             "You can close this window. Corvalen reopens on its own when the update is in place."),
         {QStringLiteral("Hide")},
         false},
        {[&] { installer.go(Kind::failed, QStringLiteral("The download isn’t signed.")); },
         QStringLiteral("The update didn’t finish"),
         QStringLiteral("Nothing was changed. You’re still on 1.4.0."),
         {open, QStringLiteral("Close"), QStringLiteral("Try Again")},
         false},
    };
    for (const Row& row : rows) {
        row.go();
        EXPECT_EQ(view.header()->titleText()->text(), row.title);
        EXPECT_EQ(view.header()->subtitleText()->text(), row.subtitle);
        EXPECT_EQ(view.footerButtons(), row.buttons) << row.title.toStdString();
        EXPECT_EQ(view.autoCheck() != nullptr, row.checkbox) << row.title.toStdString();
    }
    // The failed footer's first button opens the download page and leaves the window.
    view.footerButton(open)->click();
    EXPECT_EQ(workspace.opened, QList<QUrl>{AppLinks::download()});
    // Try Again installs the offered version again.
    view.footerButton(QStringLiteral("Try Again"))->click();
    EXPECT_EQ(installer.installs, std::vector<QString>{QStringLiteral("2.0")});
    installer.go(Kind::downloading);
    EXPECT_EQ(states(view), (std::vector<State>{State::active, State::pending, State::pending}));
}

TEST_F(UpdateViewTest, cardsShowTheirState) {
    UpdateView view(QStringLiteral("2.0"), &installer);
    for (InfoCard* card : view.cards()) {
        auto* symbol = card->findChild<SymbolView*>();
        ASSERT_TRUE(symbol);
        EXPECT_EQ(card->fill(), DS::bgRaised);
        EXPECT_FALSE(card->findChild<StatusPill*>());
    }
    EXPECT_EQ(
        view.cards()[1]->bodyText()->text(),
        QStringLiteral("Signed by Corvalen and exactly the version announced. Anything else is refused."));
    installer.go(Kind::downloading);
    installer.go(Kind::verifying);
    installer.go(Kind::installing);
    EXPECT_EQ(states(view), (std::vector<State>{State::done, State::done, State::active}));
    EXPECT_EQ(view.cards()[2]->fill(), DS::okDim);
    EXPECT_EQ(view.cards()[0]->findChild<SymbolView*>()->name(), QStringLiteral("checkmark.circle.fill"));
}

TEST_F(UpdateViewTest, returnInstallsAndEscapeIsLater) {
    AuxWindows::showUpdate(QStringLiteral("2.0"));
    QWidget* window = AuxWindows::window(QStringLiteral("update"));
    ASSERT_TRUE(window);
    auto* shown = window->findChild<UpdateView*>();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->offered(), QStringLiteral("2.0"));

    // The same keys on a view over the scripted installer, in a window of its own.
    UpdateView view(QStringLiteral("2.0"), &installer);
    view.show();
    QApplication::setActiveWindow(&view);
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(installer.installs, std::vector<QString>{QStringLiteral("2.0")});

    // A second offer while the window is open only brings it forward, with its version.
    AuxWindows::showUpdate(QStringLiteral("3.0"));
    EXPECT_EQ(AuxWindows::window(QStringLiteral("update")), window);
    EXPECT_EQ(window->findChild<UpdateView*>()->offered(), QStringLiteral("2.0"));

    QApplication::setActiveWindow(window);
    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_EQ(PreferenceKeys::updateSkippedVersion(), QStringLiteral("2.0"));
    EXPECT_FALSE(AuxWindows::window(QStringLiteral("update"))) << "Later closes the window";
}

// The real installer changes its phase inside the click (a package refuses at once): the footer
// that holds the clicked button is rebuilt while the click is still running.
TEST_F(UpdateViewTest, aPhaseChangeInsideTheClickIsSafe) {
    UpdateInstaller::Setup setup;
    setup.installKind = QStringLiteral("package");
    UpdateInstaller real(setup);
    UpdateView view(QStringLiteral("2.0"), &real);
    view.footerButton(QStringLiteral("Install and Relaunch"))->click();
    EXPECT_EQ(real.phase().kind, Kind::failed);
    EXPECT_EQ(view.cards()[0]->bodyText()->text(),
              QStringLiteral("Corvalen was installed by your package manager. Update it there."));
    view.footerButton(QStringLiteral("Try Again"))->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.footerButtons(), (QStringList{QStringLiteral("Open ") + AppLinks::site().host(),
                                                 QStringLiteral("Close"), QStringLiteral("Try Again")}));
}

// The window is rebuilt in place at every phase: in a shown window its cards and the buttons of
// the new footer must be inside it, not cut off (a window of the margins' height alone).
TEST_F(UpdateViewTest, aShownWindowKeepsItsCardsAndButtonsAtEveryPhase) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new UpdateView(QStringLiteral("2.0"), &installer, &window);
    layout->addWidget(view);
    window.setFixedSize(UpdateView::contentWidth, view->heightForWidth(UpdateView::contentWidth));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const std::pair<Kind, QString> phases[] = {{Kind::downloading, QStringLiteral("Hide")},
                                               {Kind::verifying, QStringLiteral("Hide")},
                                               {Kind::failed, QStringLiteral("Try Again")},
                                               {Kind::downloading, QStringLiteral("Hide")},
                                               {Kind::installing, QStringLiteral("Hide")}};
    for (const auto& [kind, button] : phases) {
        installer.go(kind, kind == Kind::failed ? QStringLiteral("The download isn’t signed.") : QString());
        QCoreApplication::processEvents();
        const auto inside = [&](const QWidget* part) {
            return part && part->isVisibleTo(&window) &&
                   window.rect().contains(QRect(part->mapTo(&window, QPoint(0, 0)), part->size()));
        };
        for (const InfoCard* card : view->cards())
            EXPECT_TRUE(inside(card)) << "phase " << static_cast<int>(kind) << ": a card is cut off";
        EXPECT_TRUE(inside(view->footerButton(button)))
            << "phase " << static_cast<int>(kind) << ": " << button.toStdString() << " is cut off";
    }
}

TEST_F(UpdateViewTest, checkboxIsThePreference) {
    UpdateView view(QStringLiteral("2.0"), &installer);
    ASSERT_TRUE(view.autoCheck()->isChecked()) << "absent counts as on";
    view.autoCheck()->click();
    EXPECT_FALSE(PreferenceKeys::autoCheckUpdates());
    Preferences::standard().set(QLatin1String(PreferenceKeys::autoCheckUpdatesKey), true);
    EXPECT_TRUE(view.autoCheck()->isChecked());
    // Its caption toggles it too.
    QLabel* caption = nullptr;
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Check for updates automatically"))
            caption = label;
    ASSERT_TRUE(caption);
    QTest::mouseClick(caption, Qt::LeftButton);
    EXPECT_FALSE(PreferenceKeys::autoCheckUpdates());
}

TEST_F(UpdateViewTest, runningVersionMissingShowsQuestionMark) {
    QCoreApplication::setApplicationVersion(QString());
    UpdateView view(QStringLiteral("2.0"), &installer);
    EXPECT_EQ(view.header()->subtitleText()->text(),
              QStringLiteral("You’re on ?. Here is what Install and Relaunch does."));
}

} // namespace
