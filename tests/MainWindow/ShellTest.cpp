/*
 * Tests for the main window shell, each run once per appearance through a parameterised fixture
 * whose SetUp writes the "appearance" preference before the test body builds a MainWindowView. The
 * tests drive the shared AppState (main section, active mode key, dictation state) and the shared
 * Store, then check how the view follows them: which sidebar row is checked, which page is shown
 * and whether the old one is deleted, what the mode card and record button show, and how layout
 * and rendered pixels look at given sizes.
 */
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/Preferences.h"
#include "UI/DS.h"
#include "UI/Symbols.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>
#include <gtest/gtest.h>

namespace {

// The parameter is "light" or "dark"; the preference is written after the base SetUp, so it is in
// place before any view in the test body exists.
class ShellTest : public TestEnvironment, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), GetParam());
    }
    // Only the exact text "dark" maps to the dark appearance; every other parameter, here "light",
    // maps to light.
    DS::Appearance appearance() const {
        return QString::fromLatin1(GetParam()) == QLatin1String("dark") ? DS::Appearance::dark
                                                                        : DS::Appearance::light;
    }
    // Delivers pending deleteLater requests for every object at once, so a QPointer to a replaced
    // page is already null when the test looks at it instead of waiting for an event loop turn.
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Every TEST_P below runs twice, with index 0 for "light" and 1 for "dark".
INSTANTIATE_TEST_SUITE_P(Appearances, ShellTest, ::testing::Values("light", "dark"));

// A plain TEST, run once: the upper and lower groups joined in that order must equal allCases, and
// every section's symbol must exist.
TEST(SidebarSections, GroupsSymbolsAndRawValues) {
    QList<SidebarSection> grouped = SidebarSections::upperGroup() + SidebarSections::lowerGroup();
    EXPECT_EQ(grouped, SidebarSections::allCases());
    EXPECT_EQ(SidebarSections::lowerGroup(),
              (QList<SidebarSection>{SidebarSection::settings, SidebarSection::help}));
    for (SidebarSection section : SidebarSections::allCases())
        EXPECT_TRUE(Symbols::exists(SidebarSections::symbol(section)))
            << SidebarSections::rawValue(section).toStdString();
    // fromRawValue must reject each of these, so a lookup is not forgiving of case, surrounding
    // spaces or an empty string.
    for (const char* text : {"home", " Home", "Home ", "HOME", ""})
        EXPECT_FALSE(SidebarSections::fromRawValue(QString::fromUtf8(text))) << text;
}

// Every assignment of mainSection, shown or hidden, moves the highlight and replaces the page;
// the old page is deleted.
TEST_P(ShellTest, HighlightAndPageFollowTheSection) {
    // One pass with a hidden view and one shown, as the comment above demands for both.
    for (bool shown : {false, true}) {
        MainWindowView view;
        view.resize(980, 640);
        if (shown)
            view.show();
        for (SidebarSection section : SidebarSections::allCases()) {
            // A QPointer turns null when its widget is deleted, so it can record the old page
            // without dangling.
            QPointer<QWidget> before = view.page();
            AppState::shared().setMainSection(section);
            flushDeletes();
            for (SidebarSection other : SidebarSections::allCases())
                EXPECT_EQ(view.sidebarRow(other)->isChecked(), other == section)
                    << SidebarSections::rawValue(section).toStdString();
            // The deletion check is skipped for home; for every other section the page captured
            // before the assignment must be gone after flushDeletes.
            if (section != SidebarSection::home) {
                EXPECT_TRUE(before.isNull()) << "the previous page is gone";
            }
            ASSERT_TRUE(view.page());
            EXPECT_EQ(view.page()->isVisibleTo(&view), true);
        }
        // AppState::shared outlives each view, so the section goes back to home before the next
        // pass and the later tests.
        AppState::shared().setMainSection(SidebarSection::home);
    }
}

// Starts from home as the current section; clicking its checked row must emit no
// mainSectionChanged and keep the same page object, while a click on help emits exactly one
// change.
TEST_P(ShellTest, ClickingTheCurrentRowChangesNothing) {
    MainWindowView view;
    view.resize(980, 640);
    view.show();
    QPointer<QWidget> page = view.page();
    QSignalSpy changes(&AppState::shared(), &AppState::mainSectionChanged);
    view.sidebarRow(SidebarSection::home)->click();
    flushDeletes();
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(view.page(), page.data()) << "the page keeps its state";
    EXPECT_TRUE(view.sidebarRow(SidebarSection::home)->isChecked()) << "a click does not uncheck the row";
    view.sidebarRow(SidebarSection::help)->click();
    EXPECT_EQ(AppState::shared().mainSection(), SidebarSection::help);
    EXPECT_EQ(changes.count(), 1);
}

TEST_P(ShellTest, ModeCardFallsBackToTheDefaultMode) {
    struct Row {
        const char* name;
        QString key;
        QString iconName;
        QString modeName;
        QString expectedIcon;
        QString expectedName;
    };
    // Row one names a key with no stored mode and expects the default icon and name; row two
    // stores a mode with an empty icon, so only the icon falls back; row three stores both and
    // expects them unchanged.
    const Row rows[] = {
        {"key naming no mode",
         QStringLiteral("no-such-mode"),
         {},
         {},
         QStringLiteral("mic"),
         QStringLiteral("Voice to Text")},
        {"mode without icon", QStringLiteral("plain"), QString(), QStringLiteral("Plain"),
         QStringLiteral("mic"), QStringLiteral("Plain")},
        {"mode with icon", QStringLiteral("mail"), QStringLiteral("envelope"), QStringLiteral("Email"),
         QStringLiteral("envelope"), QStringLiteral("Email")},
    };
    for (const Row& row : rows) {
        // A row with an empty mode name saves nothing, so its key names no mode in the Store.
        if (!row.modeName.isEmpty()) {
            // Built from the default voice mode so every other field is set, with only key, name
            // and icon replaced.
            Mode mode = Mode::defaultVoice();
            mode.key = row.key;
            mode.name = row.modeName;
            mode.iconName = row.iconName;
            ASSERT_TRUE(Store::shared().save(mode)) << row.name;
        }
        AppState::shared().setActiveModeKey(row.key);
        // The view is built after the active key is set, so it reads the mode the row just chose.
        MainWindowView view;
        EXPECT_EQ(view.activeModeIcon(), row.expectedIcon) << row.name;
        EXPECT_EQ(view.activeModeName(), row.expectedName) << row.name;
    }
}

// Even with a name too long for one line, at the minimum content size the record button keeps 28
// by 28 and stays inside the sidebar card.
TEST_P(ShellTest, LongModeNameKeepsTheRecordButtonVisible) {
    Mode mode = Mode::defaultVoice();
    mode.key = QStringLiteral("long");
    mode.name = QStringLiteral("A mode with a name far too long to stand on one line of the sidebar card");
    ASSERT_TRUE(Store::shared().save(mode));
    AppState::shared().setActiveModeKey(mode.key);
    MainWindowView view;
    view.resize(MainWindowView::minimumContentSize);
    view.show();
    // Lets the shown window run its layout, so the geometry read next is final.
    QApplication::processEvents();
    // mapTo gives the button's top-left in sidebar coordinates; with its size that is the button's
    // rectangle in the sidebar.
    const QRect record(view.recordButton()->mapTo(view.sidebar(), QPoint()), view.recordButton()->size());
    EXPECT_EQ(record.size(), QSize(28, 28));
    // QRect::right is x + width - 1; for a sidebar 220 wide the button's last column must be at
    // most 202.
    EXPECT_LE(record.right(), view.sidebar()->width() - 10 - 8) << "inside the card's padding";
}

// Only the recording state shows the stop look.
TEST_P(ShellTest, RecordButtonLook) {
    MainWindowView view;
    const struct {
        const char* name;
        DictationState state;
        const char* tip;
    } rows[] = {
        {"idle", DictationState::idle(), "Start dictation"},
        {"recording", DictationState::recording(DictationState::Clock::now()), "Stop dictation"},
        {"loading", DictationState::loadingModel(), "Start dictation"},
        {"transcribing", DictationState::transcribing(), "Start dictation"},
        {"error", DictationState::error(QStringLiteral("x")), "Start dictation"},
    };
    // The state is set on the shared AppState after the view exists, so the tooltip must follow
    // each change live; only the recording row expects the stop tip.
    for (const auto& row : rows) {
        AppState::shared().setDictationState(row.state);
        EXPECT_EQ(view.recordButton()->toolTip(), QString::fromUtf8(row.tip)) << row.name;
    }
}

// At the minimum size the sidebar keeps 220 and its footer stays at the bottom.
TEST_P(ShellTest, MinimumSizeKeepsTheSidebarAndFooter) {
    MainWindowView view;
    // The minimum size is checked before it is used: 760 by 520.
    EXPECT_EQ(view.minimumSize(), QSize(760, 520));
    view.resize(760, 520);
    view.show();
    QApplication::processEvents();
    EXPECT_GE(view.sidebar()->width(), 220);
    // The sidebar may stretch up to 280 but not shrink below 220.
    EXPECT_LE(view.sidebar()->width(), 280);
    const QRect feedback(view.feedbackButton()->mapTo(view.sidebar(), QPoint()),
                         view.feedbackButton()->size());
    // QRect::bottom is top + height - 1, so the button's last row sits 10 rows above the sidebar's
    // last row; for a sidebar 520 tall that is row 509.
    EXPECT_EQ(feedback.bottom(), view.sidebar()->height() - 1 - 10);
    const QRect help(view.sidebarRow(SidebarSection::help)->mapTo(view.sidebar(), QPoint()),
                     view.sidebarRow(SidebarSection::help)->size());
    const int cardTop = view.modeCard()->mapTo(view.sidebar(), QPoint()).y();
    // At most 12 pixels between the help row's bottom and the mode card's top.
    EXPECT_LE(cardTop - help.bottom(), 12) << "the lower rows stand directly above the footer";
    // Neither splitter pane may be collapsed by dragging.
    EXPECT_FALSE(view.splitter()->isCollapsible(0));
    EXPECT_FALSE(view.splitter()->isCollapsible(1));
}

// The page floats as a rounded card: its corners show the sunken colour, its edge a hairline.
TEST_P(ShellTest, PageCornersAreCovered) {
    MainWindowView view;
    view.resize(980, 640);
    view.show();
    QApplication::processEvents();
    const QImage image = renderWidget(view);
    const QRect frame = view.pageFrame();
    const QColor sunken = DS::bgSunken.resolve(appearance());
    // Two pixels in from the top-left and bottom-right corners of the page frame lie outside its
    // rounded corners, so they must show the sunken colour.
    EXPECT_TRUE(colorsNear(image.pixelColor(frame.left() + 2, frame.top() + 2), sunken));
    EXPECT_TRUE(colorsNear(image.pixelColor(frame.right() - 2, frame.bottom() - 2), sunken));
    EXPECT_TRUE(colorsNear(image.pixelColor(frame.center().x(), frame.top() - 4), sunken)) << "8 of padding";
    // The pixel on the frame's top edge, at its centre, must not match DS::bg when colorsNear is
    // called with 0 as its last argument.
    EXPECT_FALSE(
        colorsNear(image.pixelColor(frame.center().x(), frame.top()), DS::bg.resolve(appearance()), 0))
        << "the hairline border";
}

} // namespace
