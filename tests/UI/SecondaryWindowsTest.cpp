/*
 * Tests the release-notes table, the placement arithmetic for secondary windows, and the About,
 * What's New and feedback windows that AuxWindows keeps registered by id. The pure lookups and
 * placement functions are checked against fixed inputs. The window tests use the
 * SecondaryWindowsTest fixture, whose fake window system and workspace record activations, taskbar
 * flags and opened links. Each window test starts in the light appearance and ends with every
 * registered window destroyed. Pending deferred deletes are flushed by hand so that QPointer shows
 * whether a replaced window was released.
 */
#include "BuildInfo.h"
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "Platform/FakeWindowSystem.h"
#include "Platform/FakeWorkspace.h"
#include "Support/AppLinks.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/ReleaseNotes.h"
#include "UI/AboutView.h"
#include "UI/AuxWindows.h"
#include "UI/CardTray.h"
#include "UI/CardWindowHeader.h"
#include "UI/CrossFade.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/FeedbackView.h"
#include "UI/IconButton.h"
#include "UI/InfoCard.h"
#include "UI/Symbols.h"
#include "UI/WhatsNewView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTest>
#include <QVariantAnimation>
#include <gtest/gtest.h>

namespace {

// The counts pin the whole table: 19 releases holding 78 items, so adding a release or an item
// means updating them. A note, when present, must read "Never published". Unpublished versions are
// collected in table order, and the expected list shows that order runs newest first.
TEST(ReleaseNotesTable, ShapeOfTheTable) {
    const QList<ReleaseNotes::Release>& all = ReleaseNotes::all();
    ASSERT_EQ(all.size(), 19);
    int items = 0;
    QStringList unpublished;
    for (const ReleaseNotes::Release& release : all) {
        items += static_cast<int>(release.items.size());
        if (release.note) {
            EXPECT_EQ(*release.note, QStringLiteral("Never published"));
            unpublished << release.version;
        }
        // A fresh set for each release: a title may not repeat within one release but may recur in
        // another.
        QSet<QString> titles;
        for (const ReleaseNotes::Item& item : release.items) {
            EXPECT_FALSE(titles.contains(item.title)) << item.title.toStdString();
            titles.insert(item.title);
            EXPECT_TRUE(Symbols::exists(item.icon)) << item.icon.toStdString();
            EXPECT_FALSE(item.text.isEmpty()) << item.title.toStdString();
        }
    }
    EXPECT_EQ(items, 78);
    EXPECT_EQ(all[ReleaseNotes::indexFor(QStringLiteral("1.7.0"))].items.size(), 5);
    EXPECT_EQ(all[ReleaseNotes::indexFor(QStringLiteral("1.3.6"))].items.size(), 1);
    EXPECT_EQ(unpublished,
              (QStringList{QStringLiteral("1.6.1"), QStringLiteral("1.3.6"), QStringLiteral("1.3.5"),
                           QStringLiteral("1.3.4"), QStringLiteral("1.3.3"), QStringLiteral("1.1.0")}));
}

// Known versions map to their position in the table, with 1.7.3 at 0 and 1.1.0 last at 18. A
// version newer than the table, an empty one, a two-part "1.7" and one older than every entry all
// fall back to 0, the newest release.
TEST(ReleaseNotesTable, IndexOfARunningVersion) {
    const struct {
        const char* version;
        int index;
    } rows[] = {{"1.7.3", 0}, {"1.6.1", 4}, {"1.3.0", 16}, {"1.1.0", 18},
                {"2.0.0", 0}, {"", 0},      {"1.7", 0},    {"0.1.0", 0}};
    for (const auto& row : rows) {
        QCoreApplication::setApplicationVersion(QString::fromLatin1(row.version));
        EXPECT_EQ(ReleaseNotes::currentIndex(), row.index) << row.version;
        EXPECT_EQ(ReleaseNotes::current().version, ReleaseNotes::all()[row.index].version) << row.version;
    }
    // Clears the version again so that later tests do not start from the last row's "0.1.0".
    QCoreApplication::setApplicationVersion(QString());
}

// A point inside a rect gives that rect's index whatever the third argument is. (1650, 500) lies
// in the 100-pixel gap between x 1600 and 1700 and yields 0, the value passed as the third
// argument. An empty screen list yields nullopt.
TEST(AuxPlacement, ScreenUnderThePointer) {
    const QList<QRect> screens{QRect(0, 0, 1600, 1000), QRect(1700, 0, 1280, 1024)};
    EXPECT_EQ(AuxWindows::screenFor({2000, 500}, screens, 0), 1) << "the secondary display";
    EXPECT_EQ(AuxWindows::screenFor({100, 100}, screens, 1), 0);
    EXPECT_EQ(AuxWindows::screenFor({1650, 500}, screens, 0), 0) << "in the gap: the primary";
    EXPECT_EQ(AuxWindows::screenFor({1650, 500}, {}, -1), std::nullopt) << "no screens";
}

// contentHeight keeps a wanted height that fits and otherwise caps it at the work area's height
// less 40, here 970 - 40 = 930. Without a work area the cap is 760.
TEST(AuxPlacement, HeightAndOrigin) {
    const QRect area(0, 30, 1600, 970);
    EXPECT_EQ(AuxWindows::contentHeight(500, area), 500);
    EXPECT_EQ(AuxWindows::contentHeight(2000, area), 930) << "capped at the work area less 40";
    EXPECT_EQ(AuxWindows::contentHeight(2000, std::nullopt), 760);
    EXPECT_EQ(AuxWindows::contentHeight(300, std::nullopt), 300);
    // A third of the free height above, two thirds below.
    EXPECT_EQ(AuxWindows::origin(area, QSize(560, 670)), QPoint(520, 130));
    // Free height is 970 - 930 = 40: a third, rounded to 13, goes above, so y = 30 + 13 = 43, and
    // x = (1600 - 340) / 2 = 630. In the row above: (970 - 670) / 3 = 100 gives y = 130, and (1600
    // - 560) / 2 = 520.
    EXPECT_EQ(AuxWindows::origin(area, QSize(340, 930)), QPoint(630, 43));
}

class SecondaryWindowsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Pins the light appearance so that rendered pixels and card fills are compared against
        // one fixed set of colours.
        Preferences::standard().set(QStringLiteral("appearance"), "light");
    }
    void TearDown() override {
        // AuxWindows keeps its windows between show calls, so they are destroyed before the base
        // teardown; otherwise a window would carry into the next test.
        AuxWindows::destroyAll();
        TestEnvironment::TearDown();
    }
    static QRect workArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // The fakes record what the code asks of the platform: activated windows, per-widget
    // skipTaskbar flags, and the URLs opened through the workspace.
    FakeWindowSystem windowSystem;
    FakeWorkspace workspace;
};

// A second showAbout reuses the open window. The test moves it by (7, 5), and the second show
// keeps that position instead of placing it again. Both calls activate it, so two activations are
// recorded.
TEST_F(SecondaryWindowsTest, ShownWindowIsBroughtForwardUnchanged) {
    AuxWindows::showAbout();
    QWidget* about = AuxWindows::window(QStringLiteral("about"));
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->width(), 340);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("Corvalen"));
    EXPECT_EQ(about->windowRole(), QStringLiteral("about"));
    EXPECT_TRUE(workArea().contains(about->geometry().topLeft()));
    about->move(about->pos() + QPoint(7, 5));
    const QRect frame = about->geometry();
    AuxWindows::showAbout();
    EXPECT_EQ(AuxWindows::window(QStringLiteral("about")), about);
    EXPECT_EQ(about->geometry(), frame);
    EXPECT_EQ(windowSystem.activated.size(), 2) << "activated on every call";
}

// Each row states whether a window closed from its title bar comes back as the same object. About
// and What's New are only hidden and return unchanged; feedback is rebuilt, and the old widget
// must be gone once deferred deletes run.
TEST_F(SecondaryWindowsTest, ClosedWindowsComeBackOrAreRebuilt) {
    struct Row {
        const char* id;
        std::function<void()> show;
        bool same;
    };
    const Row rows[] = {{"about", AuxWindows::showAbout, true},
                        {"whatsnew", AuxWindows::showWhatsNew, true},
                        {"feedback", AuxWindows::showFeedback, false}};
    for (const Row& row : rows) {
        row.show();
        QPointer<QWidget> first = AuxWindows::window(QString::fromLatin1(row.id));
        ASSERT_TRUE(first) << row.id;
        first->close(); // the title bar's close button
        EXPECT_FALSE(first->isVisible()) << row.id;
        // Closing does not unregister: the lookup still returns the hidden widget until the next
        // show decides whether to reuse it or rebuild.
        EXPECT_EQ(AuxWindows::window(QString::fromLatin1(row.id)), first.data()) << "still registered";
        row.show();
        // A replaced window is released through deferred deletion, so posted deletes are flushed
        // before checking whether the QPointer went null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QWidget* second = AuxWindows::window(QString::fromLatin1(row.id));
        EXPECT_EQ(second == first.data(), row.same) << row.id;
        EXPECT_EQ(first.isNull(), !row.same) << row.id << ": a replaced window is released";
        EXPECT_TRUE(second->isVisible()) << row.id;
    }
}

// AuxWindows::close forgets the id at once, but deletion waits for deferred delete. That is why a
// button inside the window can close it during its own click handler.
TEST_F(SecondaryWindowsTest, CloseForgetsAndReleases) {
    AuxWindows::close(QStringLiteral("feedback")); // nothing registered: nothing happens
    AuxWindows::showFeedback();
    QPointer<QWidget> feedback = AuxWindows::window(QStringLiteral("feedback"));
    // Closed from a button inside the window itself, as the feedback window's Done does.
    auto* done = new QPushButton(feedback);
    QObject::connect(done, &QPushButton::clicked, [] { AuxWindows::close(QStringLiteral("feedback")); });
    done->click();
    EXPECT_FALSE(AuxWindows::window(QStringLiteral("feedback")));
    // Only after the posted delete runs is the widget destroyed, and the QPointer then reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(feedback.isNull());
    AuxWindows::showFeedback();
    EXPECT_TRUE(AuxWindows::window(QStringLiteral("feedback")));
}

// The feedback form has a fixed size and a footer below its scrolling part: a window made only
// as tall as the form's size hint cut off Close and Send.
TEST_F(SecondaryWindowsTest, FeedbackWindowIsAsTallAsItsForm) {
    AuxWindows::showFeedback();
    QWidget* window = AuxWindows::window(QStringLiteral("feedback"));
    ASSERT_TRUE(window);
    const auto* form = window->findChild<FeedbackView*>();
    ASSERT_TRUE(form);
    // The same 40-pixel margin that contentHeight applies. On a tall enough screen the window is
    // exactly FeedbackView::contentHeight.
    EXPECT_EQ(window->height(), std::min(FeedbackView::contentHeight, workArea().height() - 40))
        << "as tall as the form, as far as the screen allows";
    if (workArea().height() - 40 < FeedbackView::contentHeight)
        return; // a screen too small for the whole form
    for (const char* title : {"Close", "Send"}) {
        const QAbstractButton* button = nullptr;
        // Buttons are found by their visible text; if several match, the last one found is used.
        for (const QAbstractButton* candidate : form->findChildren<QAbstractButton*>())
            if (candidate->text() == QLatin1String(title))
                button = candidate;
        ASSERT_TRUE(button) << title;
        // The button's rect is mapped into window coordinates, so the check fails if any part of
        // it falls below the window's bottom edge.
        const QRect inWindow(button->mapTo(window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << title << " is inside the window";
    }
}

// A hidden About window left where no screen is any longer is placed as a new one.
TEST_F(SecondaryWindowsTest, HiddenWindowOffEveryScreenIsPlacedAgain) {
    AuxWindows::showAbout();
    QWidget* about = AuxWindows::window(QStringLiteral("about"));
    const QRect placed = about->geometry();
    about->close();
    // (50000, 50000) lies off every screen. On the next show the window is placed afresh, and
    // since the screens have not changed, the new geometry equals the first placement.
    about->move(50000, 50000);
    AuxWindows::showAbout();
    EXPECT_EQ(AuxWindows::window(QStringLiteral("about")), about);
    EXPECT_EQ(about->geometry(), placed);
}

// The taskbar flag follows showApplicationInDock live: setting the preference updates an already
// shown window without another show.
TEST_F(SecondaryWindowsTest, TaskbarEntryFollowsThePreference) {
    AuxWindows::showAbout();
    QWidget* about = AuxWindows::window(QStringLiteral("about"));
    EXPECT_TRUE(windowSystem.skipTaskbar.value(about));
    Preferences::standard().set(QStringLiteral("showApplicationInDock"), true);
    EXPECT_FALSE(windowSystem.skipTaskbar.value(about));
}

TEST_F(SecondaryWindowsTest, AboutContent) {
    // With an empty application version the view shows "1.0". CORVALEN_BUILD is a string-literal
    // macro joined into the expected text.
    QCoreApplication::setApplicationVersion(QString());
    AboutView about;
    // No version set: "1.0"; the build number is the one this build was configured with.
    EXPECT_EQ(about.findChild<DSText*>(QStringLiteral("version"))->text(),
              QStringLiteral("1.0 (" CORVALEN_BUILD ")"));
    const QString thanks = AboutView::acknowledgements();
    EXPECT_TRUE(thanks.startsWith(QStringLiteral("Corvalen is built on excellent open source:\n\n")));
    EXPECT_TRUE(thanks.endsWith(QStringLiteral("\n\nFull license texts ship with the application.")));
    // Every component line must read as a name, " — ", then text ending in a closing parenthesis.
    for (const QString& line : AboutView::components())
        EXPECT_TRUE(line.contains(QStringLiteral(" — ")) && line.endsWith(QLatin1Char(')')))
            << line.toStdString();
    // The alert carries the licence texts the acknowledgements speak of (a development build's
    // copy here), shown on request.
    about.findChild<DSButton*>(QStringLiteral("acknowledgements"))->click();
    auto* alert = about.findChild<QMessageBox*>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), thanks);
    EXPECT_TRUE(alert->detailedText().contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
    EXPECT_TRUE(alert->detailedText().contains(QStringLiteral("The OpenBLAS Project")));
    alert->close();
    // The site button opens AppLinks::site() through the workspace, and its label is only that
    // URL's host.
    about.findChild<DSButton*>(QStringLiteral("site"))->click();
    EXPECT_EQ(workspace.opened, QList<QUrl>{AppLinks::site()});
    EXPECT_EQ(about.findChild<DSButton*>(QStringLiteral("site"))->text(), AppLinks::site().host());
}

TEST_F(SecondaryWindowsTest, WhatsNewSteppingThroughReleases) {
    // "0.1.0" is older than every release, so the view opens on index 0, 1.7.3. A direction button
    // that cannot step is disabled and drawn at opacity 0.25.
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    WhatsNewView view;
    EXPECT_EQ(view.index(), 0) << "a version not in the table opens on the newest";
    const auto opacity = [](IconButton* button) { return button->opacity(); };
    EXPECT_FALSE(view.newerButton()->isEnabled());
    EXPECT_DOUBLE_EQ(opacity(view.newerButton()), 0.25);
    EXPECT_TRUE(view.olderButton()->isEnabled());
    EXPECT_EQ(view.header()->titleText()->text(), QStringLiteral("What’s New in Corvalen 1.7.3"));
    EXPECT_EQ(view.cards().size(), 3);
    EXPECT_TRUE(view.noteText().isEmpty());
    // Four steps back land on index 4, 1.6.1. That release carries the unpublished note and four
    // cards.
    for (int i = 0; i < 4; ++i)
        view.olderButton()->click();
    EXPECT_EQ(view.index(), 4);
    EXPECT_EQ(view.header()->titleText()->text(), QStringLiteral("What’s New in Corvalen 1.6.1"));
    EXPECT_EQ(view.noteText(), QStringLiteral("Never published"));
    EXPECT_EQ(view.cards().size(), 4);
    // The view is sized to heightForWidth at its content width so the header lays out as it would
    // in the window.
    view.resize(WhatsNewView::contentWidth, view.heightForWidth(WhatsNewView::contentWidth));
    view.show();
    QApplication::processEvents();
    for (IconButton* button : {view.olderButton(), view.newerButton()}) {
        const QRect inHeader(button->mapTo(view.header(), QPoint()), button->size());
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->size(), QSize(24, 24));
        EXPECT_TRUE(view.header()->rect().contains(inHeader)) << inHeader.x() << "," << inHeader.y();
        // Drawn, at full strength while enabled.
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view.render(&image);
        const QRect area(button->mapTo(&view, QPoint()), button->size());
        int inked = 0;
        for (int x = area.left(); x <= area.right(); ++x)
            for (int y = area.top(); y <= area.bottom(); ++y)
                inked += qGray(image.pixel(x, y)) < 200 ? 1 : 0;
        EXPECT_GT(inked, 4) << "the chevron shows";
    }
    // 18 is the last index, so the older button is disabled and one newer step goes back to 17.
    view.setIndex(18);
    EXPECT_FALSE(view.olderButton()->isEnabled());
    EXPECT_DOUBLE_EQ(opacity(view.olderButton()), 0.25);
    view.newerButton()->click();
    EXPECT_EQ(view.index(), 17);
    // The tray's parent keeps 440 pixels whichever release is shown and however many cards it
    // holds.
    EXPECT_EQ(view.tray()->parentWidget()->height(), 440) << "the tray keeps its height";
    QCoreApplication::setApplicationVersion(QString());
}

// Stepping to another release blends the tray from the old cards into the new ones with the
// reveal motion: the new cards are in place at once, under a picture of the old ones that fades
// away. A second step during the blend starts from what is on screen; off screen there is no blend.
// Pixels of two pictures of the tray that differ by more than a few steps on some channel, inside
// its rounded rim: where the rim's antialiased edge is drawn twice (new content and the picture of
// the old), its partly clear pixels add up.
int differingPixels(const QImage& a, const QImage& b) {
    // The inset comes from a's rect, and b is read at the same coordinates, so b must be at least
    // as large as a.
    const QRect inside = a.rect().adjusted(22, 22, -22, -22);
    int count = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += colorsNear(a.pixelColor(x, y), b.pixelColor(x, y)) ? 0 : 1;
    return count;
}

TEST_F(SecondaryWindowsTest, WhatsNewCrossFadesTheTrayBetweenReleases) {
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    WhatsNewView view;
    view.setIndex(1);
    // Stepping while the view is hidden switches cards without creating a CrossFade.
    EXPECT_EQ(CrossFade::over(view.framedTray()), nullptr) << "not on screen";
    view.resize(WhatsNewView::contentWidth, view.heightForWidth(WhatsNewView::contentWidth));
    view.show();
    QApplication::processEvents();
    const auto titles = [&] {
        QStringList out;
        for (QWidget* card : view.cards())
            out << static_cast<InfoCard*>(card)->titleText()->text();
        return out;
    };
    const QStringList oldTitles = titles();
    const QImage before = renderWidget(*view.framedTray());

    view.olderButton()->click();
    QPointer<CrossFade> fade = CrossFade::over(view.framedTray());
    ASSERT_NE(fade, nullptr);
    QVariantAnimation* blend = fade->animation();
    EXPECT_EQ(blend->duration(), DS::Motion::reveal().durationMs);
    // Pausing at time 0 freezes the blend at its start, where the picture of the old cards fully
    // covers the new ones.
    blend->pause();
    blend->setCurrentTime(0);
    QApplication::processEvents();
    EXPECT_NE(titles(), oldTitles) << "the new release's cards are in place at once";
    EXPECT_EQ(view.header()->titleText()->text(),
              QStringLiteral("What’s New in Corvalen ") + ReleaseNotes::all()[2].version);
    EXPECT_EQ(differingPixels(renderWidget(*view.framedTray()), before), 0) << "the old look covers them";
    // At half the duration the fading picture's opacity must be above 0 and below 0.5, which is
    // the ease-out shape of the reveal motion.
    blend->setCurrentTime(blend->duration() / 2);
    EXPECT_GT(fade->opacity(), 0);
    EXPECT_LT(fade->opacity(), 0.5) << "ease-out: more than half way at half the time";

    // A second step in the middle of the blend: one blend, from the mixture on screen.
    const QImage mixture = renderWidget(*view.framedTray());
    // A second step mid-blend deletes the running fade and starts exactly one new one. Its
    // starting picture is the half-blended image captured just before.
    view.olderButton()->click();
    EXPECT_TRUE(fade.isNull()) << "the first blend gave way";
    fade = CrossFade::over(view.framedTray());
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(view.framedTray()->findChildren<CrossFade*>().size(), 1);
    fade->animation()->pause();
    fade->animation()->setCurrentTime(0);
    EXPECT_EQ(differingPixels(renderWidget(*view.framedTray()), mixture), 0);
    fade->animation()->resume();
    // Once resumed, the fade must delete itself within 3000 ms.
    EXPECT_TRUE(waitFor([&] { return fade.isNull(); }, 3000)) << "the blend removes itself";
    // Index 1 plus two older steps gives 3. Over 2000 differing pixels against the first picture
    // shows that different cards are now drawn.
    EXPECT_EQ(view.index(), 3);
    EXPECT_GT(differingPixels(renderWidget(*view.framedTray()), before), 2000) << "the new release shows";
    EXPECT_EQ(view.framedTray()->height(), WhatsNewView::trayHeight);
    QCoreApplication::setApplicationVersion(QString());
}

TEST_F(SecondaryWindowsTest, WhatsNewCardColoursByBadge) {
    WhatsNewView view; // 1.7.3: two fixed items, then a new one
    const QList<QWidget*> cards = view.cards();
    ASSERT_EQ(cards.size(), 3);
    // Only the first and third cards are checked; the expected fills rely on 1.7.3's items, so
    // changing that release changes these expectations.
    EXPECT_EQ(static_cast<InfoCard*>(cards[0])->fill(), DS::bgRaised);
    EXPECT_EQ(static_cast<InfoCard*>(cards[2])->fill(), DS::okDim);
}

TEST_F(SecondaryWindowsTest, NeverShowAgainAndContinue) {
    AuxWindows::showWhatsNew();
    QWidget* window = AuxWindows::window(QStringLiteral("whatsnew"));
    auto* view = window->findChild<WhatsNewView*>();
    ASSERT_TRUE(view);
    view->olderButton()->click();
    // Each click on the never-show control writes the preference at once. Three clicks leave it
    // set.
    view->neverShow()->click();
    EXPECT_TRUE(PreferenceKeys::whatsNewNeverShow());
    view->neverShow()->click();
    EXPECT_FALSE(PreferenceKeys::whatsNewNeverShow());
    view->neverShow()->click();
    // The window is made active so that Return reaches the view and presses Continue.
    QApplication::setActiveWindow(window);
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_FALSE(window->isVisible()) << "Return presses Continue, which hides";
    EXPECT_TRUE(PreferenceKeys::whatsNewNeverShow()) << "Continue leaves the choice";
    // Continue only hid the window, so showing it again brings back the same object, still on
    // index 1 from the earlier step.
    AuxWindows::showWhatsNew();
    EXPECT_EQ(AuxWindows::window(QStringLiteral("whatsnew")), window);
    EXPECT_EQ(view->index(), 1) << "the same window on the same release";
}

} // namespace
