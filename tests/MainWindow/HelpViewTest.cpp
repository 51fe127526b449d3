/*
 * Tests the help page's buttons: section links, links opened through FakeWorkspace, auxiliary
 * windows, a permission reset that asks first, and copying a diagnostics report to the clipboard.
 * The fixture runs every test once under the light appearance and once under the dark one. It
 * sends Paster's clipboard writes to a FakeClipboard and counts microphone requests in `repairs`,
 * and TearDown removes these hooks and the report source. slowReport swaps in a report coroutine
 * with a set delay, so the copy timing and the page's lifetime during a wait can be tested.
 * HelpVersion and HelpLayout test the version text and the row heights without the fixture.
 */
#include "MainWindow/HelpView.h"
#include "Engine/Paster.h"
#include "Engine/Permissions.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Paths.h"
#include "Platform/FakeKeyboard.h"
#include "Platform/FakeWindowSystem.h"
#include "Platform/FakeWorkspace.h"
#include "State/AppState.h"
#include "Support/AppLinks.h"
#include "Support/AppVersion.h"
#include "Support/Async.h"
#include "Support/Preferences.h"
#include "UI/AuxWindows.h"
#include "UI/DSButton.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class HelpViewTest : public TestEnvironment, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Set before any HelpView is built, so each view is drawn with this appearance.
        Preferences::standard().set(QStringLiteral("appearance"), GetParam());
        // Only the first backend slot is filled, with the FakeClipboard, so every copy lands in
        // `clipboard`.
        Paster::useBackends({&clipboard, nullptr, nullptr, nullptr});
        Permissions::setMicrophoneRequest([this] { ++repairs; });
    }
    void TearDown() override {
        // Clears the report source, the microphone hook, the open windows and the backends, so no
        // later test sees them.
        HelpView::setReportSource({});
        Permissions::setMicrophoneRequest({});
        AuxWindows::destroyAll();
        Paster::useBackends({});
        TestEnvironment::TearDown();
    }
    // A report that takes `delay` to build.
    static void slowReport(std::chrono::milliseconds delay) {
        // The report is ready only after `delay`, and the result is always "the report".
        HelpView::setReportSource([delay]() -> QCoro::Task<QString> {
            co_await Async::sleep(delay);
            co_return QStringLiteral("the report");
        });
    }

public:
    // Public because the row checks read these through a HelpViewTest reference, and the test
    // body, a derived class, could not reach protected members that way.
    FakeClipboard clipboard;
    FakeWorkspace workspace;
    FakeWindowSystem windowSystem;
    int repairs = 0;
};

INSTANTIATE_TEST_SUITE_P(Appearances, HelpViewTest, ::testing::Values("light", "dark"));

TEST_P(HelpViewTest, EachActionReachesItsService) {
    struct Row {
        const char* button;
        std::function<bool(HelpViewTest&)> happened;
    };
    const Row rows[] = {
        {"Nothing happens when I hold Alt",
         [](HelpViewTest&) { return AppState::shared().mainSection() == SidebarSection::settings; }},
        {"Which model should I pick?",
         [](HelpViewTest&) { return AppState::shared().mainSection() == SidebarSection::models; }},
        {"Nothing happens when I press Ctrl+Alt+S",
         [](HelpViewTest&) { return AppState::shared().mainSection() == SidebarSection::models; }},
        {"Where is my data?",
         [](HelpViewTest& t) { return t.workspace.revealed == std::vector{Paths::dataRoot()}; }},
        {"Email support",
         [](HelpViewTest& t) { return t.workspace.opened == QList<QUrl>{AppLinks::support()}; }},
        {"WhatsApp", [](HelpViewTest& t) { return t.workspace.opened == QList<QUrl>{AppLinks::whatsapp()}; }},
        {"Send feedback",
         [](HelpViewTest&) { return AuxWindows::window(QStringLiteral("feedback")) != nullptr; }},
        {"What's New",
         [](HelpViewTest&) { return AuxWindows::window(QStringLiteral("whatsnew")) != nullptr; }},
        {"About Corvalen",
         [](HelpViewTest&) { return AuxWindows::window(QStringLiteral("about")) != nullptr; }},
    };
    // The section, the workspace lists and the windows are reset, and a new page is built, for
    // each row, so each check sees only its own button's effect.
    for (const Row& row : rows) {
        AppState::shared().setMainSection(SidebarSection::help);
        workspace.opened.clear();
        workspace.revealed.clear();
        AuxWindows::destroyAll();
        HelpView help;
        DSButton* button = help.button(QString::fromUtf8(row.button));
        ASSERT_TRUE(button) << row.button;
        button->click();
        EXPECT_TRUE(row.happened(*this)) << row.button;
    }
    // No help button asks for the microphone.
    EXPECT_EQ(repairs, 0);
}

TEST_P(HelpViewTest, LinksDiscardTheHelpPage) {
    AppState::shared().setMainSection(SidebarSection::help);
    MainWindowView view;
    QPointer<QWidget> help = view.page();
    ASSERT_TRUE(qobject_cast<HelpView*>(help));
    static_cast<HelpView*>(help.data())->button(QStringLiteral("Nothing happens when I hold Alt"))->click();
    // A link changes the section, which replaces the page; the old page is deleted later, so
    // deferred deletes are flushed before checking the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(help.isNull());
    EXPECT_TRUE(view.sidebarRow(SidebarSection::settings)->isChecked());
}

TEST_P(HelpViewTest, ResetAsksFirst) {
    // Cancel and Escape leave permissions alone; only Reset calls the microphone request once. The
    // dialog is closed in every case.
    for (const char* answer : {"Cancel", "Escape", "Reset"}) {
        repairs = 0;
        HelpView help;
        help.show();
        help.button(QStringLiteral("Reset permissions"))->click();
        ASSERT_TRUE(help.confirmRepair()) << answer;
        QMessageBox* dialog = help.repairDialog();
        EXPECT_EQ(dialog->informativeText(),
                  QStringLiteral(
                      "Linux will ask for Microphone and Accessibility again the next time they're needed."));
        if (QString::fromLatin1(answer) == QLatin1String("Escape")) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            for (QAbstractButton* button : dialog->buttons())
                if (button->text() == QString::fromLatin1(answer))
                    button->click();
        }
        QApplication::processEvents();
        EXPECT_FALSE(help.confirmRepair()) << answer;
        EXPECT_EQ(repairs, QString::fromLatin1(answer) == QLatin1String("Reset") ? 1 : 0) << answer;
    }
}

TEST_P(HelpViewTest, CopyWaitsForTheReportThenConfirms) {
    slowReport(300ms);
    HelpView help;
    DSButton* copy = help.button(QStringLiteral("Copy diagnostics"));
    copy->click();
    // Right after the click the report is still pending, so nothing has been copied yet.
    EXPECT_FALSE(help.copiedDiagnostics());
    EXPECT_EQ(clipboard.count, 0);
    ASSERT_TRUE(waitFor([&] { return help.copiedDiagnostics(); }, 2000));
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    EXPECT_EQ(clipboard.text(), QStringLiteral("the report"));
    EXPECT_EQ(clipboard.count, 1) << "one write";
    // The confirmation times out on its own and the button goes back to "Copy".
    EXPECT_TRUE(waitFor([&] { return !help.copiedDiagnostics(); }, 2500));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
}

// The first copy's wait ends the confirmation even though the second copy is more recent.
TEST_P(HelpViewTest, TwoClicksCopyTwice) {
    slowReport(100ms);
    HelpView help;
    DSButton* copy = help.button(QStringLiteral("Copy diagnostics"));
    copy->click();
    ASSERT_TRUE(waitFor([&] { return help.copiedDiagnostics(); }, 2000));
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    QTest::qWait(500);
    copy->click();
    ASSERT_TRUE(waitFor([&] { return clipboard.count == 2; }, 2000));
    ASSERT_TRUE(waitFor([&] { return !help.copiedDiagnostics(); }, 2500));
    // The bound is 1500 plus 400 of slack, measured from the first confirmation.
    EXPECT_LT(sinceFirst.elapsed(), 1500 + 400) << "ended by the first copy's wait";
    // The second copy's wait runs on; a copy still suspended at exit is a leak to the sanitizer.
    QTest::qWait(1000);
}

// Leaving Help while a copy waits discards the page; the copy still completes and nothing
// touches the page afterwards.
TEST_P(HelpViewTest, SectionChangeDuringTheWait) {
    // A delay of 0 still completes after the click returns, and the page is deleted before that.
    for (int delay : {200, 0}) {
        slowReport(std::chrono::milliseconds(delay));
        AppState::shared().setMainSection(SidebarSection::help);
        MainWindowView view;
        QPointer<QWidget> help = view.page();
        const long before = clipboard.count;
        static_cast<HelpView*>(help.data())->button(QStringLiteral("Copy diagnostics"))->click();
        AppState::shared().setMainSection(SidebarSection::home);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(help.isNull());
        EXPECT_TRUE(waitFor([&] { return clipboard.count == before + 1; }, 2000)) << delay;
        // Waits before the next round so this round's copy has finished its wait, as in
        // TwoClicksCopyTwice.
        QTest::qWait(1700);
    }
}

TEST(HelpVersion, VersionLineDefaults) {
    // A missing build falls back to "1" and a missing version to "1.0".
    EXPECT_EQ(AppVersion::text(QStringLiteral("2.3"), QStringLiteral("41")), QStringLiteral("2.3 (41)"));
    EXPECT_EQ(AppVersion::text(QStringLiteral("2.3"), QString()), QStringLiteral("2.3 (1)"));
    EXPECT_EQ(AppVersion::text(QString(), QString()), QStringLiteral("1.0 (1)"));
    QCoreApplication::setApplicationVersion(QString());
    // line() puts the app name before the application version; the version is cleared again at the
    // end so later tests see none.
    EXPECT_EQ(AppVersion::line().left(13), QStringLiteral("Corvalen 1.0 "));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3"));
    EXPECT_TRUE(AppVersion::line().startsWith(QStringLiteral("Corvalen 2.3 (")));
    QCoreApplication::setApplicationVersion(QString());
}

} // namespace

namespace {

// In the main window's page area every row keeps its full height: the page scrolls instead.
TEST(HelpLayout, RowsKeepTheirHeight) {
    HelpView help;
    // A page shorter than its rows, so the layout has to choose between shrinking them and
    // scrolling.
    help.resize(964, 624);
    help.show();
    QApplication::processEvents();
    for (DSRow* row : help.findChildren<DSRow*>()) {
        EXPECT_GE(row->height(), row->minimumSizeHint().height()) << row->titleText()->text().toStdString();
    }
    QApplication::processEvents();
    // The scrolled content is at least as tall as the column needs at its width.
    EXPECT_GE(help.widget()->height(), help.column()->heightForWidth(help.column()->width()));
    EXPECT_GT(help.verticalScrollBar()->maximum(), 0) << "the page scrolls";
}

// A caption that wraps where the page is narrow (the main window at its usual size) gets the
// lines it wraps to, instead of being drawn over by the rows below.
TEST(HelpLayout, WrappedCaptionsGetTheirLines) {
    // Three widths, the narrower ones making captions wrap onto more lines.
    for (int width : {964, 700, 560}) {
        HelpView help;
        help.resize(width, 624);
        help.show();
        QApplication::processEvents();
        for (DSRow* row : help.findChildren<DSRow*>()) {
            for (const DSText* text : {row->titleText(), row->captionText()}) {
                if (text) {
                    // Each title and caption is at least as tall as its text needs at its current
                    // width.
                    EXPECT_GE(text->height(), text->heightForWidth(text->width()))
                        << "at " << width << ": " << text->text().toStdString();
                }
            }
        }
    }
}

} // namespace
