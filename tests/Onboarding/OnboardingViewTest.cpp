/*
 * Tests for the four-step onboarding flow and for MainRootView handing over to the shell. The
 * fixture gives OnboardingView a fake input trust and a fake microphone through setFacilities; the
 * third field, when false, makes the Accessibility row say it needs X11 instead of offering a
 * grant. Helpers find the visible child of the current page by object name, collect status-pill
 * names, and click Continue up to a step. Tests that need the starter model write its archive to
 * disk and refresh ModelCatalog, while download tests run a FakeHub and watch the model page
 * change on its own.
 */
#include "Onboarding/OnboardingView.h"

#include "../Platform/FakeKeyboard.h"
#include "../Platform/FakeMicrophoneAccess.h"
#include "Harness/FakeHub.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/MainRootView.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/StatusPill.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class OnboardingViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // The fakes are fixture members that tests change directly; the third field is true here.
        OnboardingView::setFacilities({&trust, &microphone, true});
    }
    void TearDown() override {
        // Cleared before the base TearDown, so no later view sees fakes that die with this
        // fixture.
        OnboardingView::setFacilities({});
        TestEnvironment::TearDown();
    }
    // Events, then deferred deletions, then events again: replaced pages are destroyed and
    // whatever their replacement posted is handled before the test looks.
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    // A part of the page shown, found by its object name, that the user would see.
    template <typename T = QWidget>
    static T* shown(OnboardingView& view, const char* name) {
        if (!view.page())
            return nullptr;
        for (T* candidate : view.page()->findChildren<T*>(QString::fromLatin1(name)))
            if (candidate->isVisibleTo(&view))
                return candidate;
        return nullptr;
    }
    // Pill texts come from accessibleName, and only pills visible in the window are collected.
    static QStringList pillTexts(QWidget* within) {
        QStringList texts;
        for (StatusPill* pill : within->findChildren<StatusPill*>())
            if (pill->isVisibleTo(within->window()))
                texts.append(pill->accessibleName());
        return texts;
    }
    // Continue until the page; the model page lets the user on only when its model is ready.
    static void goTo(OnboardingView& view, int step) {
        // At most four clicks, enough for step 1 to 4 in three; at step 3 with Continue disabled
        // it reports a failure and stops instead of clicking a button that does nothing.
        for (int clicks = 0; view.step() < step && clicks < 4; ++clicks) {
            if (view.step() == 3 && !view.continueButton()->isEnabled()) {
                ADD_FAILURE() << "the model page holds the user back";
                break;
            }
            view.continueButton()->click();
        }
        settle();
    }
    // Whether Continue is drawn dimmed, as a disabled button is.
    static bool looksDisabled(OnboardingView& view) { return view.continueButton()->opacity() < 1; }
    static void installStarterOnDisk() {
        // A placeholder archive in the V3 folder, then a refresh so the catalogue rereads the disk
        // and treats the starter as installed.
        writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v3) / "parakeet-tdt-0.6b-v3.nemo", "archive");
        ModelCatalog::shared().refreshInstallStates();
    }

    FakeInputTrust trust;
    FakeMicrophoneAccess microphone;
};

TEST_F(OnboardingViewTest, TheFooterFollowsThePages) {
    installStarterOnDisk();
    OnboardingView view;
    view.resize(900, 640);
    view.show();
    settle();
    struct Row {
        int step;
        bool back, next, finish;
    };
    // Back appears from step 2, Continue on steps 1 to 3 and Finish only on step 4.
    for (const Row& row : {Row{1, false, true, false}, Row{2, true, true, false}, Row{3, true, true, false},
                           Row{4, true, false, true}}) {
        goTo(view, row.step);
        ASSERT_EQ(view.step(), row.step);
        EXPECT_EQ(view.backButton()->isVisibleTo(&view), row.back) << row.step;
        EXPECT_EQ(view.continueButton()->isVisibleTo(&view), row.next) << row.step;
        EXPECT_EQ(view.finishButton()->isVisibleTo(&view), row.finish) << row.step;
        // Finish is checked on every step, hidden or not.
        EXPECT_TRUE(view.finishButton()->isEnabled()) << "the last page never holds the user back";
        const QList<QColor> dots = view.dotColors();
        ASSERT_EQ(dots.size(), 4);
        // The current dot must equal DS::signalA and every other dot must differ from it.
        EXPECT_EQ(dots[row.step - 1], DS::signalA.resolve()) << "the current dot starts the signal gradient";
        for (int i = 0; i < 4; ++i) {
            if (i != row.step - 1) {
                EXPECT_NE(dots[i], DS::signalA.resolve()) << row.step << " dot " << i + 1;
            }
        }
    }
    // Back from step 4 returns to step 3.
    view.backButton()->click();
    EXPECT_EQ(view.step(), 3);
}

// Only the model page holds the user back, and only while its download is neither done nor
// failed; the row follows the catalogue without a click.
// In a window wider than the flow, every page is a column of at most 620 points in the middle.
TEST_F(OnboardingViewTest, EachPageIsACentredColumnInAWideWindow) {
    installStarterOnDisk();
    OnboardingView view;
    view.resize(1100, 700);
    view.show();
    for (int step = 1; step <= 4; ++step) {
        goTo(view, step);
        ASSERT_EQ(view.step(), step);
        QWidget* page = view.page();
        ASSERT_TRUE(page);
        // The page's rectangle in view coordinates; for a view 1100 wide the centre x is (0 +
        // 1099) / 2 = 549, and the column's centre must be within 1 of it.
        const QRect column(page->mapTo(&view, QPoint(0, 0)), page->size());
        EXPECT_EQ(column.width(), 620) << "page " << step;
        EXPECT_NEAR(column.center().x(), view.rect().center().x(), 1) << "page " << step;
    }
}

TEST_F(OnboardingViewTest, TheModelPageFollowsItsDownload) {
    FakeHub hub;
    ASSERT_TRUE(hub.isRunning());
    OnboardingView view;
    view.resize(900, 640);
    view.show();
    // Nothing is installed here, so goTo stops on step 3 with Continue disabled.
    goTo(view, 3);
    EXPECT_TRUE(shown(view, "download"));
    EXPECT_FALSE(view.continueButton()->isEnabled()) << "not installed";
    EXPECT_TRUE(looksDisabled(view)) << "not installed";
    // The detail text must carry a tooltip.
    EXPECT_FALSE(shown<DSText>(view, "detail")->toolTip().isEmpty()) << "the row's help";

    // The hub holds nothing yet: the download fails, which lets the user go on.
    shown<QAbstractButton>(view, "download")->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "retry") != nullptr; }, 20'000));
    EXPECT_TRUE(view.continueButton()->isEnabled()) << "failed";
    EXPECT_FALSE(looksDisabled(view)) << "failed";
    DSText* failure = shown<DSText>(view, "failure");
    ASSERT_TRUE(failure);
    // The failure text uses DS::danger with the second tint field at 1.
    EXPECT_EQ(failure->color(), (DS::Tint{DS::danger, 1}));

    // Retry against a hub that has the file, slowly: the bar, then "Installed" on its own.
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 3'000'000);
    // The file is 3,000,000 bytes and the hub is throttled, so the download lasts long enough for
    // percent, progress and cancel to be seen.
    hub.configure({{"throttle", 1'000'000}});
    shown<QAbstractButton>(view, "retry")->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "percent") != nullptr; }, 10'000));
    EXPECT_TRUE(shown(view, "progress"));
    EXPECT_TRUE(shown(view, "cancel"));
    EXPECT_FALSE(view.continueButton()->isEnabled()) << "downloading";
    EXPECT_TRUE(looksDisabled(view)) << "downloading";
    // "Installed" must appear within 30 s with no further click, and only then is Continue
    // enabled.
    ASSERT_TRUE(
        waitFor([&] { return pillTexts(view.page()).contains(QStringLiteral("Installed")); }, 30'000));
    EXPECT_TRUE(view.continueButton()->isEnabled()) << "installed";
    EXPECT_FALSE(looksDisabled(view)) << "installed";
}

TEST_F(OnboardingViewTest, ACancelledDownloadOffersItAgainAndHoldsTheUserBack) {
    FakeHub hub;
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 3'000'000);
    // A lower throttle than above, so Cancel can be clicked before the download ends.
    hub.configure({{"throttle", 200'000}});
    OnboardingView view;
    view.show();
    goTo(view, 3);
    shown<QAbstractButton>(view, "download")->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "cancel") != nullptr; }, 10'000));
    shown<QAbstractButton>(view, "cancel")->click();
    // settle runs inside the predicate, so the row rebuilt after the cancel can show Download
    // again.
    ASSERT_TRUE(waitFor([&] {
        settle();
        return shown(view, "download") != nullptr;
    }));
    EXPECT_FALSE(view.continueButton()->isEnabled());
}

// Finishing puts the installed starter model into the active mode only when that mode could not
// dictate otherwise.
TEST_F(OnboardingViewTest, FinishingAdoptsTheStarterModelOnlyWhereItIsNeeded) {
    struct Row {
        const char* name;
        bool starterInstalled;
        bool modeModelInstalled; // the mode's own model, Parakeet V2
        bool modeStored;         // the active key names a stored mode
        const char* expected;    // the active mode's model afterwards
    };
    // Only where the starter is installed and the mode's own V2 model is missing does the stored
    // mode move to V3; with no stored mode the default voice is read and already names V3.
    const Row rows[] = {
        {"the mode's own model works", true, true, true, "parakeet-v2"},
        {"the mode's model is missing", true, false, true, "parakeet-v3"},
        {"the starter is not installed", false, false, true, "parakeet-v2"},
        {"no stored mode: the default voice already names the starter", true, false, false, "parakeet-v3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both model folders are removed so each row starts from the disk state it writes.
        std::filesystem::remove_all(ModelCatalog::parakeetFolder(ParakeetVersion::v3));
        std::filesystem::remove_all(ModelCatalog::parakeetFolder(ParakeetVersion::v2));
        if (row.starterInstalled)
            writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v3) / "parakeet-tdt-0.6b-v3.nemo",
                      "archive");
        if (row.modeModelInstalled)
            writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v2) / "parakeet-tdt-0.6b-v2.nemo",
                      "archive");
        ModelCatalog::shared().refreshInstallStates();
        // The completed flag is removed so finish must set it again.
        Preferences::standard().remove(QLatin1String(PreferenceKeys::hasCompletedOnboardingKey));
        Mode mine = Mode::defaultVoice();
        mine.key = QStringLiteral("mine");
        mine.voiceModelID = QStringLiteral("parakeet-v2");
        ASSERT_TRUE(Store::shared().save(mine).ok());
        // "gone" names no stored mode, which sends the last row to the default mode.
        AppState::shared().setActiveModeKey(row.modeStored ? QStringLiteral("mine") : QStringLiteral("gone"));

        OnboardingView view;
        // Finish is called directly, without stepping through the pages.
        view.finish();
        EXPECT_TRUE(PreferenceKeys::hasCompletedOnboarding());
        // With no stored active mode the result is read from the "default" key.
        const QString key = row.modeStored ? QStringLiteral("mine") : QStringLiteral("default");
        const Mode* after = Store::shared().mode(key);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->voiceModelID, QString::fromLatin1(row.expected));
    }
}

// The grants are read again every 1.5 s on every page, in both directions, and a session without
// X11 says what it cannot do instead of offering a grant.
TEST_F(OnboardingViewTest, TheGrantRowsFollowTheSessionWithoutAClick) {
    microphone.setStatus(MicrophoneAccess::Status::notDetermined);
    trust.trusted = false;
    OnboardingView view;
    view.show();
    goTo(view, 2);
    auto rowOf = [&](const char* title) { return shown(view, title); };
    ASSERT_TRUE(rowOf("Microphone"));
    // While neither grant is given, both rows offer a grant button.
    EXPECT_TRUE(rowOf("Microphone")->findChild<QAbstractButton*>(QStringLiteral("grant")));
    EXPECT_TRUE(rowOf("Accessibility")->findChild<QAbstractButton*>(QStringLiteral("grant")));

    rowOf("Microphone")->findChild<QAbstractButton*>(QStringLiteral("grant"))->click();
    // The count is atomic and is waited for, since the request runs off the main thread.
    EXPECT_TRUE(waitFor([&] { return microphone.requests.load() == 1; }))
        << "asked once, off the main thread";
    rowOf("Accessibility")->findChild<QAbstractButton*>(QStringLiteral("grant"))->click();
    // The trust request is counted right after the click, with no wait.
    EXPECT_EQ(trust.requests, 1);

    microphone.setStatus(MicrophoneAccess::Status::granted);
    trust.trusted = true;
    // Three seconds gives the 1.5 s poll a chance to run; settle inside the predicate lets the
    // rows rebuild before the pills are read.
    ASSERT_TRUE(waitFor(
        [&] {
            settle();
            return pillTexts(view.page()).count(QStringLiteral("Granted")) == 2;
        },
        3000));
    // Denying afterwards must bring the Microphone grant button back.
    microphone.setStatus(MicrophoneAccess::Status::denied);
    ASSERT_TRUE(waitFor(
        [&] {
            settle();
            return rowOf("Microphone") &&
                   rowOf("Microphone")->findChild<QAbstractButton*>(QStringLiteral("grant"));
        },
        3000))
        << "a revocation shows too";

    // A view created after this call gets the third field false.
    OnboardingView::setFacilities({&trust, &microphone, false});
    trust.trusted = false;
    OnboardingView wayland;
    wayland.show();
    goTo(wayland, 2);
    QWidget* keys = shown(wayland, "Accessibility");
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->findChild<QAbstractButton*>(QStringLiteral("grant")));
    EXPECT_TRUE(pillTexts(keys).contains(QStringLiteral("X11 only")));
    bool said = false;
    for (DSText* text : keys->findChildren<DSText*>())
        said = said || text->text() == QLatin1String("Global keys and paste need an X11 session for now.");
    EXPECT_TRUE(said);
}

TEST_F(OnboardingViewTest, TheLastPageShowsTheLatestTake) {
    installStarterOnDisk();
    AppState::shared().setLastResult(QStringLiteral("An earlier take."));
    OnboardingView view;
    view.show();
    goTo(view, 4);
    // The last result is shown between curly quotes.
    EXPECT_EQ(shown<DSText>(view, "result")->text(), QStringLiteral("“An earlier take.”"));
    EXPECT_TRUE(shown(view, "waveform"));
    AppState::shared().setLastResult(QStringLiteral("Hello there."));
    // A new result replaces the text on the page already shown, checked with no event processing.
    EXPECT_EQ(shown<DSText>(view, "result")->text(), QStringLiteral("“Hello there.”"));
}

// The main window shows the flow until it is finished, then the shell; a new window after that
// starts with the shell.
TEST_F(OnboardingViewTest, TheRootViewHandsOverToTheShellWhenTheFlowIsDone) {
    installStarterOnDisk();
    MainRootView root;
    root.resize(980, 640);
    root.show();
    settle();
    ASSERT_TRUE(root.onboarding());
    EXPECT_FALSE(root.shell()->isVisible());
    // While onboarding is shown the window's minimum width is at least the shell's 760.
    EXPECT_GE(root.minimumSize().width(), 760) << "the window keeps the shell's minimum";
    goTo(*root.onboarding(), 4);
    root.onboarding()->finishButton()->click();
    settle();
    // After Finish the onboarding view is gone and the shell is visible.
    EXPECT_FALSE(root.onboarding());
    EXPECT_TRUE(root.shell()->isVisible());

    MainRootView again;
    // The completed flag written by Finish makes a new root start without onboarding.
    EXPECT_FALSE(again.onboarding());
}

} // namespace
