// The History page: the list, the search and the selection.
#include "MainWindow/HistoryView.h"
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "HistoryTakes.h"
#include "MainWindow/HistoryDetailView.h"
#include "MainWindow/HistoryListModel.h"
#include "MainWindow/HistoryRowDelegate.h"
#include "MainWindow/MainWindowView.h"
#include "MainWindow/SidebarSection.h"
#include "State/AppState.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/Preferences.h"
#include "Support/UILocale.h"
#include "UI/DS.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QHoverEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

constexpr qint64 base = 1'780'000'000; // the takes' save times count up from here

class HistoryViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Paths::ensureAll();
        setenv("LANG", "en_US.UTF-8", 1);
    }
    void TearDown() override {
        view.reset();
        Async::waitForUtilityWork();
        QCoreApplication::processEvents();
        setenv("LANG", "C.UTF-8", 1);
        TestEnvironment::TearDown();
    }
    HistoryView& shown() {
        view = std::make_unique<HistoryView>();
        view->resize(900, 600);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }
    QStringList listed() const {
        QStringList ids;
        for (const HistoryEntry& entry : view->filteredEntries())
            ids << entry.id;
        return ids;
    }
    void search(const QString& text) {
        view->setSearch(text);
        ASSERT_TRUE(waitFor([this] { return !view->isSearching(); }));
    }
    static QString id(qint64 offset) { return QString::number(base + offset); }

    std::unique_ptr<HistoryView> view;
};

TEST_F(HistoryViewTest, AnEmptyHistoryShowsAnEmptyListAndThePlaceholder) {
    HistoryView& page = shown();
    EXPECT_TRUE(page.filteredEntries().isEmpty());
    EXPECT_TRUE(page.showsPlaceholder());
    EXPECT_EQ(page.searchField()->placeholderText(), QStringLiteral("Search dictations"));
}

// One history, searched in several ways. Takes: 0 "Hello world" (raw "HELLO RAW ONLY"),
// 1 "hello there", 2 unreadable, 3 empty text, 4 "Straße", 5 "istanbul", 6 "nospace".
TEST_F(HistoryViewTest, TheSearchKeepsTakesWhoseFinalTextContainsItIgnoringCase) {
    HistoryTakes::add(base + 0,
                      HistoryTakes::record(QStringLiteral("Hello world"), QStringLiteral("HELLO RAW ONLY")));
    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("hello there")));
    HistoryTakes::add(base + 2, std::nullopt);
    HistoryTakes::add(base + 3, HistoryTakes::record(QString()));
    HistoryTakes::add(base + 4, HistoryTakes::record(QStringLiteral("Straße")));
    HistoryTakes::add(base + 5, HistoryTakes::record(QStringLiteral("istanbul")));
    HistoryTakes::add(base + 6, HistoryTakes::record(QStringLiteral("nospace")));
    shown();
    const QStringList everything = {id(6), id(5), id(4), id(3), id(2), id(1), id(0)};
    ASSERT_EQ(listed(), everything) << "an empty search lists every take, newest first";

    const struct {
        const char* name;
        const char* lang;
        const char* search;
        QStringList expected;
    } rows[] = {
        {"upper case finds lower case", "en_US.UTF-8", "HELLO", {id(1), id(0)}},
        {"the raw text is not searched", "en_US.UTF-8", "RAW ONLY", {}},
        {"nothing matches: empty list", "en_US.UTF-8", "zebra", {}},
        {"one space: takes with a space", "en_US.UTF-8", " ", {id(1), id(0)}},
        {"full folding: SS finds ß", "en_US.UTF-8", "STRASSE", {id(4)}},
        {"Turkish: İ finds i", "tr_TR.UTF-8", "İSTANBUL", {id(5)}},
        {"English: İ is not a plain I", "en_US.UTF-8", "İSTANBUL", {}},
        {"cleared: everything again", "en_US.UTF-8", "", everything},
    };
    for (const auto& row : rows) {
        setenv("LANG", row.lang, 1);
        search(QString());
        search(QString::fromUtf8(row.search));
        EXPECT_EQ(listed(), row.expected) << row.name;
    }
}

TEST_F(HistoryViewTest, MatchingFoldsBothTextsForTheLocale) {
    const struct {
        const char* text;
        const char* search;
        const char* locale;
        bool matches;
    } rows[] = {
        {"Hello World", "o w", "en_US", true},       {"Straße", "SS", "en_US", true},
        {"DİYARBAKIR", "diyarbakır", "tr_TR", true}, {"DİYARBAKIR", "diyarbakır", "en_US", false},
        {"Iğdır", "ığdır", "az_AZ", true},           {"text", "", "en_US", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(HistoryView::matches(QString::fromUtf8(row.text), QString::fromUtf8(row.search),
                                       QString::fromLatin1(row.locale)),
                  row.matches)
            << row.text << " / " << row.search << " in " << row.locale;
}

// Records the store had not read are read by the search (and kept); one that cannot be read is
// left out and tried again at the next search, so a record that appears later is found.
TEST_F(HistoryViewTest, TheSearchReadsUncachedRecordsAndRetriesUnreadableOnes) {
    const auto late = HistoryTakes::add(base + 1, std::nullopt);
    HistoryTakes::add(base + 0, HistoryTakes::record(QStringLiteral("first words")));
    shown();
    search(QStringLiteral("words"));
    EXPECT_EQ(listed(), QStringList{id(0)});
    EXPECT_TRUE(HistoryStore::shared().metaCache().contains(id(0)));

    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("later words")));
    search(QStringLiteral("word"));
    EXPECT_EQ(listed(), (QStringList{id(1), id(0)}));
}

TEST_F(HistoryViewTest, ASelectedTakeFilteredOutStaysInTheDetailWithNoRowHighlighted) {
    HistoryTakes::add(base + 0, HistoryTakes::record(QStringLiteral("alpha")));
    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("beta")));
    HistoryView& page = shown();
    EXPECT_TRUE(page.showsPlaceholder()) << "nothing is selected by itself";

    // A click on the second row selects it.
    const QRect second = page.list()->visualRect(page.list()->model()->index(1, 0));
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, second.center());
    ASSERT_EQ(page.selection(), id(0));
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_EQ(page.detail()->entry().id, id(0));

    search(QStringLiteral("beta"));
    EXPECT_EQ(listed(), QStringList{id(1)});
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_EQ(page.detail()->entry().id, id(0));

    search(QStringLiteral("zebra"));
    EXPECT_TRUE(listed().isEmpty());
    ASSERT_NE(page.detail(), nullptr) << "a search that finds nothing leaves the pane as it was";
    EXPECT_EQ(page.detail()->entry().id, id(0));
}

// The selection keeps its id: a take that goes shows the placeholder (no other take is
// selected), and a take listed again under that id is shown again.
TEST_F(HistoryViewTest, ASelectedTakeThatGoesShowsThePlaceholderUntilItIsBack) {
    HistoryTakes::add(base + 0, HistoryTakes::record(QStringLiteral("alpha")));
    const auto folder = HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("beta")));
    HistoryView& page = shown();
    page.select(id(1));
    ASSERT_NE(page.detail(), nullptr);

    const auto aside = home() / "aside";
    std::filesystem::rename(folder, aside);
    HistoryStore::shared().refresh();
    EXPECT_TRUE(page.showsPlaceholder());
    EXPECT_EQ(page.selection(), id(1));
    EXPECT_EQ(listed(), QStringList{id(0)});

    std::filesystem::rename(aside, folder);
    HistoryStore::shared().refresh();
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_EQ(page.detail()->entry().id, id(1));
}

// A new take becomes one inserted row and a removed one a removed row: the list keeps its
// scroll position instead of jumping back to the top as a reset would.
TEST_F(HistoryViewTest, ChangesOfTheHistoryMoveRowsWithoutResettingTheList) {
    for (int i = 0; i < 80; ++i)
        HistoryTakes::add(base + 10 + i, HistoryTakes::record(QStringLiteral("take %1").arg(i)));
    HistoryView& page = shown();
    QScrollBar* scroll = page.list()->verticalScrollBar();
    scroll->setValue(scroll->maximum() / 2);
    const int scrolled = scroll->value();
    ASSERT_GT(scrolled, 0);
    QSignalSpy resets(page.list()->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(page.list()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(page.list()->model(), &QAbstractItemModel::rowsRemoved);

    HistoryTakes::add(base + 200, HistoryTakes::record(QStringLiteral("newest")));
    std::filesystem::remove_all(Paths::recordingsFolder() / std::to_string(base + 50));
    HistoryStore::shared().refresh();

    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(inserts.count(), 1);
    EXPECT_EQ(inserts[0][1].toInt(), 0);
    ASSERT_EQ(removes.count(), 1);
    EXPECT_EQ(removes[0][1].toInt(), 89 - 50); // removed before the newest is inserted
    EXPECT_NE(scroll->value(), 0);
    EXPECT_EQ(page.filteredEntries().size(), 80);
}

// Every thread of the utility pool held until release(): whatever the page hands the pool waits,
// so anything that happens meanwhile happened on the main thread.
class HeldUtilityPool {
public:
    HeldUtilityPool() {
        QThreadPool& pool = Async::utilityPool();
        for (int i = 0; i < pool.maxThreadCount(); ++i)
            pool.start([this] {
                m_started.release();
                m_gate.acquire();
            });
        m_started.acquire(pool.maxThreadCount());
    }
    ~HeldUtilityPool() { release(); }
    void release() {
        if (!m_released)
            m_gate.release(Async::utilityPool().maxThreadCount());
        m_released = true;
    }

private:
    QSemaphore m_started;
    QSemaphore m_gate;
    bool m_released = false;
};

// Showing the page neither lists the recordings folder nor reads a record on the main thread:
// with the pool held, the page paints the list the store holds, its rows as placeholders. Once
// the pool runs, the rescan lands and each row paints its text, or "Nothing transcribed" for a
// record that cannot be read, as a row with an empty transcript does.
TEST_F(HistoryViewTest, ShowingThePageReadsNothingOnTheMainThread) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    HistoryTakes::add(now - 300, HistoryTakes::record(QStringLiteral("alpha words")));
    HistoryTakes::add(now - 200, std::nullopt);
    HistoryTakes::add(now - 100, HistoryTakes::record(QString()));
    // Past the retention limit set below: the rescan on showing moves it to the Trash.
    HistoryTakes::add(now - 3 * 86400, HistoryTakes::record(QStringLiteral("old")));
    HeldUtilityPool pool;
    HistoryStore::shared();
    Preferences::standard().set(QStringLiteral("historyRetentionDays"), 1);

    HistoryView& page = shown();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(page.filteredEntries().size(), 4) << "the folder was listed on the main thread";
    EXPECT_TRUE(HistoryStore::shared().metaCache().isEmpty()) << "a record was read on the main thread";

    QWidget* viewport = page.list()->viewport();
    const int rowHeight = HistoryRowDelegate::rowHeight();
    // Each row's first transcript line, below the row's top padding of 8 and clear of its date.
    const int line = QFontMetrics(DS::Text::bodyS.font()).height();
    const auto transcript = [&](int row) {
        return viewport->grab(QRect(0, row * rowHeight + 8, viewport->width(), line)).toImage();
    };
    const QImage placeholder = transcript(0);
    EXPECT_EQ(transcript(1), placeholder);
    EXPECT_EQ(transcript(2), placeholder);

    pool.release();
    ASSERT_TRUE(waitFor([&] { return page.filteredEntries().size() == 3; })) << "the rescan's retention";
    // The rows repaint as their records and the rescan land: wait until each shows what it settles on.
    ASSERT_TRUE(waitFor([&] {
        const QImage empty = transcript(0), unreadable = transcript(1), words = transcript(2);
        return empty != placeholder && unreadable != placeholder && words != placeholder &&
               unreadable == empty && words != empty;
    })) << "an unreadable record shows as \"Nothing transcribed\", as an empty one does, and a transcript "
           "its words";
}

TEST(HistoryListModelTest, ANewListBecomesRemovalsAndInsertionsInOrder) {
    const auto entries = [](const QString& ids) {
        QList<HistoryEntry> list;
        for (const QChar id : ids)
            list.append({QString(id), QDateTime::fromSecsSinceEpoch(0), QString()});
        return list;
    };
    const struct {
        const char* name;
        const char* from;
        const char* to;
    } rows[] = {
        {"from nothing", "", "abcde"},
        {"to nothing", "abcde", ""},
        {"newest added", "bcde", "abcde"},
        {"middle removed", "abcde", "abde"},
        {"runs both ways", "abcdefg", "xbcyfgz"},
        {"filtered down", "abcdefg", "bdf"},
        {"filter widened", "bdf", "abcdefg"},
        {"unchanged", "abc", "abc"},
    };
    for (const auto& row : rows) {
        HistoryListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.setEntries(entries(QString::fromLatin1(row.from)));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setEntries(entries(QString::fromLatin1(row.to)));
        QString shown;
        for (int r = 0; r < model.rowCount(); ++r)
            shown += model.data(model.index(r, 0)).toString();
        EXPECT_EQ(shown, QString::fromLatin1(row.to)) << row.name;
        EXPECT_EQ(resets.count(), 0) << row.name;
    }
}

// The rows as drawn: a hovered row is tinted with half of DS.bgSunken, the selected one with all
// of it and a 2-wide gradient bar 2 in from its leading edge; a plain row shows the page.
TEST_F(HistoryViewTest, HoverAndSelectionAreDrawnOnTheRows) {
    for (const char* appearance : {"light", "dark"}) {
        Preferences::standard().set(QStringLiteral("appearance"), std::string(appearance));
        Paths::ensureAll();
        HistoryTakes::add(base + 0, HistoryTakes::record(QStringLiteral("plain")));
        HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("hovered")));
        HistoryTakes::add(base + 2, HistoryTakes::record(QStringLiteral("selected")));
        HistoryView& page = shown();
        page.select(id(2));
        QWidget* viewport = page.list()->viewport();
        const int rowHeight = HistoryRowDelegate::rowHeight();
        const QPoint hovered(viewport->width() / 2, rowHeight + rowHeight / 2);
        QHoverEvent hover(QEvent::HoverMove, hovered, viewport->mapToGlobal(hovered), QPoint(-1, -1));
        QApplication::sendEvent(viewport, &hover);

        const QImage image = viewport->grab().toImage();
        const int x = viewport->width() - 8 - 6; // inside each row's tint, clear of its text
        const auto at = [&](int row, int px) {
            return image.pixelColor(px, row * rowHeight + rowHeight / 2);
        };
        const QColor page3 = DS::bg.resolve();
        QColor half = DS::bgSunken.resolve();
        const QColor mixed = QColor::fromRgbF(0.5f * half.redF() + 0.5f * page3.redF(),
                                              0.5f * half.greenF() + 0.5f * page3.greenF(),
                                              0.5f * half.blueF() + 0.5f * page3.blueF());
        EXPECT_TRUE(colorsNear(at(0, x), DS::bgSunken.resolve())) << appearance << " selected";
        EXPECT_TRUE(colorsNear(at(1, x), mixed)) << appearance << " hovered";
        EXPECT_TRUE(colorsNear(at(2, x), page3)) << appearance << " plain";
        // The bar: 2 wide at 8 + 2, in the signal colours; none on the other rows.
        const QColor bar = at(0, 8 + 2);
        EXPECT_TRUE(colorsNear(bar, DS::signalA.resolve(), 40) || colorsNear(bar, DS::signalB.resolve(), 40))
            << appearance << " bar " << bar.name().toStdString();
        EXPECT_TRUE(colorsNear(at(1, 8 + 2), mixed)) << appearance;
        view.reset();
        std::filesystem::remove_all(Paths::recordingsFolder());
    }
}

TEST_F(HistoryViewTest, TheMainWindowsHistorySectionIsThisPage) {
    HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("listed")));
    AppState::shared().setMainSection(SidebarSection::history);
    MainWindowView window;
    window.resize(980, 640);
    window.show();
    auto* page = window.findChild<HistoryView*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(waitFor([&] { return page->filteredEntries().size() == 1; }));
}

TEST(HistoryDates, RowAndHeaderFormatsFollowTheLocale) {
    const QDateTime date(QDate(2026, 3, 3), QTime(14, 5));
    const struct {
        const char* skeleton;
        const char* locale;
        const char* expected;
    } rows[] = {
        {"dMMMjmm", "en_US", "Mar 3, 2:05\u202fPM"},
        {"dMMMjmm", "de_DE", "3. März, 14:05"},
        {"EEEEdMMMM", "en_US", "Tuesday, March 3"},
        {"jmm", "en_GB", "14:05"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(UILocale::formatDate(date, row.skeleton, QString::fromLatin1(row.locale)),
                  QString::fromUtf8(row.expected))
            << row.skeleton << " " << row.locale;
}

} // namespace
