/*
 * Tests the home page and the helpers it formats with: the greeting by hour, locale-dependent
 * number grouping, relative dates and locale names, the shortcut keycaps, the width-driven hint
 * and statistics grid, the list of recent takes with its copy buttons, and the statistic counters
 * that animate. Each parameterised test runs once per appearance, with Paster writing only to a
 * fake clipboard. Takes are written as folders named by their save time; settle() refreshes the
 * HistoryStore and waits until it lists them before a page is built. TearDown drains the utility
 * pool around a wait so pool work ends before the environment goes.
 */
#include "MainWindow/HomeView.h"
#include "Engine/Paster.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "Platform/FakeKeyboard.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/Preferences.h"
#include "Support/UILocale.h"
#include "UI/CountingNumber.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QEnterEvent>
#include <QTest>
#include <QVariantAnimation>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Each TEST_P runs once for every value given to INSTANTIATE_TEST_SUITE_P below, so twice here: in
// the light and in the dark appearance.
class HomeViewTest : public TestEnvironment, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), GetParam());
        // Only the first of the four backends is set, the fake clipboard, so a copy is seen as a
        // write counted on `clipboard`; TearDown hands back an empty list.
        Paster::useBackends({&clipboard, nullptr, nullptr, nullptr});
    }
    void TearDown() override {
        // The statistics of the takes added may still be computing on the utility pool: they land
        // before the test ends, or their coroutine is left waiting when the program exits, which
        // the leak checker reports.
        Async::waitForUtilityWork();
        // The pause lets results posted back from the first drain run on the main thread; the
        // second drain then waits for any pool work they started.
        QTest::qWait(200);
        Async::waitForUtilityWork();
        QCoreApplication::processEvents();
        Paster::useBackends({});
        TestEnvironment::TearDown();
    }
    // A take saved `ageSeconds` ago; without text its metadata cannot be read. `segmentBytes` of
    // segment text make the record as large as a long take's.
    static void addTake(qint64 ageSeconds, const std::optional<QString>& text, const QString& mode = {},
                        qsizetype segmentBytes = 0) {
        // The folder name is the save time in seconds, so a smaller age gives a larger name: with
        // now at 1,800,000,000 an age of 100 gives "1799999900", which the tests expect to be
        // listed before older takes.
        const qint64 when = QDateTime::currentSecsSinceEpoch() - ageSeconds;
        const std::filesystem::path folder = Paths::recordingsFolder() / std::to_string(when);
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / "meta.json");
        if (text) {
            RecordingMeta meta;
            meta.result = *text;
            meta.rawResult = *text;
            meta.modeName = mode;
            meta.duration = 3000;
            if (segmentBytes > 0)
                meta.segments = {{3.0, 0.0, QString(segmentBytes, QLatin1Char('w'))}};
            meta.datetime = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
            out << meta.toJson().dump();
        } else {
            // Text that is not JSON, so the store can list the folder but cannot read its
            // metadata.
            out << "{ not json";
        }
    }
    static void settle() {
        HistoryStore::shared().refresh();
        // A fatal assertion inside this helper only returns from settle(); the waiting is bounded
        // at 5000 ms.
        ASSERT_TRUE(waitFor([] { return !HistoryStore::shared().entries().isEmpty(); }, 5000));
        QTest::qWait(100);
    }
    // The rows' texts once every row has its record (or is known to have none).
    static QStringList recentTexts(const HomeView& home) {
        QStringList texts;
        for (QWidget* row : home.recentRows())
            texts.append(row->findChild<DSText*>(QStringLiteral("recentText"))->text());
        return texts;
    }
    static bool recentFilled(const HomeView& home) {
        // An unreadable record shows "—", not an empty text, so a list with such a row still
        // counts as filled.
        return !home.recentRows().isEmpty() && !recentTexts(home).contains(QString());
    }
    FakeClipboard clipboard;
};

// Bytes the main thread has passed to read() so far, from the kernel's count for that one thread;
// -1 when the kernel does not say.
long long mainThreadReadBytes() {
    // The main thread's task id equals the process id, so this file holds that one thread's
    // counters; rchar counts bytes passed to read calls, whether they came from the page cache or
    // the disk.
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    // Reached when the file cannot be opened or has no rchar line.
    return -1;
}

INSTANTIATE_TEST_SUITE_P(Appearances, HomeViewTest, ::testing::Values("light", "dark"));

TEST(HomeGreeting, HourBounds) {
    const struct {
        int hour;
        const char* greeting;
    } rows[] = {{4, "Good evening."},    {5, "Good morning."},    {11, "Good morning."},
                {12, "Good afternoon."}, {17, "Good afternoon."}, {18, "Good evening."},
                {0, "Good evening."},    {23, "Good evening."}};
    for (const auto& row : rows)
        EXPECT_EQ(HomeView::greeting(row.hour), QString::fromUtf8(row.greeting)) << row.hour;
}

TEST(HomeNumbers, LocaleGroupingAndRelativeDates) {
    EXPECT_EQ(UILocale::groupedNumber(12345, QStringLiteral("en_US")), QStringLiteral("12,345"));
    EXPECT_EQ(UILocale::groupedNumber(12345, QStringLiteral("de_DE")), QStringLiteral("12.345"));
    EXPECT_EQ(UILocale::groupedNumber(999, QStringLiteral("de_DE")), QStringLiteral("999"));
    // A fixed "now" keeps the expected texts independent of the clock.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const struct {
        const char* name;
        qint64 ago;
        const char* locale;
        const char* text;
    } rows[] = {
        {"this second", 0, "en_US", "now"},
        {"seconds", 30, "en_US", "30 seconds ago"},
        {"largest unit wins", 3 * 3600 + 59 * 60, "en_US", "3 hours ago"},
        {"one day: named", 86400 + 3600, "en_US", "yesterday"},
        {"days", 3 * 86400, "en_US", "3 days ago"},
        {"weeks", 15 * 86400, "en_US", "2 weeks ago"},
        {"years", 800 * 86400, "en_US", "2 years ago"},
        {"German named day", 86400, "de_DE", "gestern"},
        {"German count", 2 * 3600, "de_DE", "vor 2 Stunden"},
    };
    // The "largest unit wins" row shows truncation: 3 h 59 min gives "3 hours ago", not 4; a day
    // and an hour is still "yesterday".
    for (const auto& row : rows)
        EXPECT_EQ(UILocale::relativeDate(now.addSecs(-row.ago), now, QString::fromLatin1(row.locale)),
                  QString::fromUtf8(row.text))
            << row.name;
}

TEST(HomeLocale, FromTheEnvironment) {
    const struct {
        const char* all;
        const char* messages;
        const char* lang;
        const char* expected;
    } rows[] = {{"", "", "de_DE.UTF-8", "de_DE"},
                {"", "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR"},
                {"C", "fr_FR", "de_DE", "en_US"},
                {"", "", "", "en_US"},
                {"", "", "sr_RS@latin", "sr_RS"}};
    // LC_ALL wins over LC_MESSAGES, which wins over LANG; "C" and an empty environment both give
    // en_US, and the codeset or modifier is dropped, as "sr_RS@latin" becomes "sr_RS".
    for (const auto& row : rows) {
        setenv("LC_ALL", row.all, 1);
        setenv("LC_MESSAGES", row.messages, 1);
        setenv("LANG", row.lang, 1);
        EXPECT_EQ(UILocale::name(), QString::fromLatin1(row.expected)) << row.lang;
    }
    // Restores the environment the other tests expect.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
}

TEST_P(HomeViewTest, KeycapsFollowTheShortcut) {
    const struct {
        const char* name;
        std::optional<Preferences::Json> stored;
        QStringList keys;
    } rows[] = {
        {"default", std::nullopt, {QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Space")}},
        {"cleared",
         Preferences::Json{{"pushToTalk", ""}},
         {QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Space")}},
        {"own",
         Preferences::Json{{"pushToTalk", "Ctrl+Shift+d"}},
         {QStringLiteral("Ctrl"), QStringLiteral("Shift"), QStringLiteral("D")}},
    };
    for (const auto& row : rows) {
        // An empty "pushToTalk" falls back to the default keys, and a lower-case key letter is
        // shown upper-case ("d" becomes "D").
        if (row.stored)
            Preferences::standard().set(QStringLiteral("globalShortcuts"), *row.stored);
        else
            Preferences::standard().remove(QStringLiteral("globalShortcuts"));
        // A new page is built for each row, after its preference is written.
        HomeView home;
        EXPECT_EQ(home.hint()->keycaps(), row.keys) << row.name;
    }
}

TEST_P(HomeViewTest, HintAndGridFollowTheWidth) {
    HomeView home;
    const struct {
        int width;
        bool twoRows;
        int columns;
    } rows[] = {{1200, false, 4}, {760, false, 4}, {420, true, 2}, {300, true, 1}};
    home.show();
    // At 760 the hint still fits on one row with four columns; at 420 it wraps to two rows with
    // two columns, and at 300 the grid has one column.
    for (const auto& row : rows) {
        home.resize(row.width, 700);
        QApplication::processEvents();
        EXPECT_EQ(home.hint()->isTwoRows(), row.twoRows) << row.width;
        EXPECT_EQ(home.stats()->columns(), row.columns) << row.width;
    }
    home.resize(600, 700);
    QApplication::processEvents();
    // Between these widths a 600-wide page gets three columns.
    EXPECT_EQ(home.stats()->columns(), 3);
    EXPECT_EQ(StatGrid::columnsFor(688), 4) << "the full column";
    EXPECT_EQ(StatGrid::columnsFor(149), 1) << "never fewer than one";
}

TEST_P(HomeViewTest, EmptyHistoryShowsZerosAndTheEmptyState) {
    HomeView home;
    home.show();
    QTest::qWait(100);
    EXPECT_TRUE(home.showsEmptyState());
    // The card order is fixed: index 1 is labelled "Dictations", index 2 is the pace in wpm and
    // index 3 the days.
    const QList<StatCardValue> cards = home.stats()->cards();
    ASSERT_EQ(cards.size(), 4);
    EXPECT_EQ(cards[0].value, QStringLiteral("0"));
    EXPECT_EQ(cards[2].value + cards[2].unit, QStringLiteral("0 wpm"));
    EXPECT_EQ(cards[3].value + cards[3].unit, QStringLiteral("0 days"));
    EXPECT_EQ(cards[1].label, QStringLiteral("Dictations"));
}

TEST_P(HomeViewTest, RecentListShowsTheFiveNewest) {
    const struct {
        const char* name;
        int takes;
        int rows;
        int dividers;
    } rows[] = {{"one take", 1, 1, 0}, {"seven takes", 7, 5, 4}};
    for (const auto& row : rows) {
        // Each row starts from an empty folder, so the second row sees exactly its seven takes.
        std::filesystem::remove_all(Paths::recordingsFolder());
        for (int i = 0; i < row.takes; ++i)
            addTake(100 + i * 10, QStringLiteral("take %1").arg(i), QStringLiteral("Voice to Text"));
        settle();
        HomeView home;
        home.show();
        ASSERT_TRUE(waitFor([&] { return recentFilled(home); })) << row.name;
        EXPECT_FALSE(home.showsEmptyState()) << row.name;
        ASSERT_EQ(home.recentRows().size(), row.rows) << row.name;
        EXPECT_EQ(home.dividerCount(), row.dividers) << row.name;
        EXPECT_EQ(home.recentRows().first()->findChild<DSText*>(QStringLiteral("recentText"))->text(),
                  QStringLiteral("take 0"))
            << "newest first";
        HistoryStore::shared().refresh();
    }
}

TEST_P(HomeViewTest, CopyPutsTheTextOnTheClipboard) {
    addTake(60, QStringLiteral("hello there"), QStringLiteral("Email"));
    // At 30 seconds old the unreadable take is the newer of the two, so it is row 0.
    addTake(30, std::nullopt);
    settle();
    HomeView home;
    home.show();
    ASSERT_TRUE(waitFor([&] { return recentFilled(home); }));
    ASSERT_EQ(home.recentRows().size(), 2);
    QWidget* unreadable = home.recentRows()[0];
    QWidget* readable = home.recentRows()[1];
    EXPECT_EQ(unreadable->findChild<DSText*>(QStringLiteral("recentText"))->text(), QStringLiteral("—"));
    // A take without readable metadata has no mode label.
    EXPECT_FALSE(unreadable->findChild<QWidget*>(QStringLiteral("recentMode")));
    EXPECT_TRUE(readable->findChild<QWidget*>(QStringLiteral("recentMode")));
    auto* copy = readable->findChild<IconButton*>(QStringLiteral("recentCopy"));
    EXPECT_EQ(copy->opacity(), 0) << "invisible until the pointer enters the row";
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(readable, &enter);
    EXPECT_TRUE(waitFor([&] { return copy->opacity() == 1; }, 2000)) << "fades in";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(readable, &leave);
    EXPECT_TRUE(waitFor([&] { return copy->opacity() == 0; }, 2000)) << "and out";
    // The unreadable row's button must not touch the clipboard at all.
    unreadable->findChild<QAbstractButton*>(QStringLiteral("recentCopy"))->click();
    EXPECT_EQ(clipboard.count, 0) << "nothing to copy";
    readable->findChild<QAbstractButton*>(QStringLiteral("recentCopy"))->click();
    EXPECT_EQ(clipboard.count, 1) << "one write";
    EXPECT_EQ(clipboard.text(), QStringLiteral("hello there"));
    // The copy writes plain text only, as a single type.
    EXPECT_EQ(clipboard.types(), QStringList{QStringLiteral("text/plain")});
}

// Coming on screen, the page shows the newest takes without reading their records on the main
// thread, where five long takes' records would hold up the window: the records are read on the
// utility pool (or by the statistics) and the rows fill in when they arrive. The takes are new
// to the store when the page comes on screen.
TEST_P(HomeViewTest, TheNewestTakesAreReadOffTheMainThread) {
    // Five records of 2 MB each come to about 10 MB, so reading even one of them on the main
    // thread would pass the 1 MB allowance.
    constexpr qsizetype recordBytes = 2'000'000;
    constexpr long long mainThreadAllowance = 1'000'000;
    addTake(1000, QStringLiteral("older"), QStringLiteral("Email"));
    settle();
    {
        // Fonts, icons and styles are read once per program, whichever page shows them first.
        HomeView warmUp;
        // Showing a page once first keeps those one-off reads out of the count taken below.
        warmUp.show();
        ASSERT_TRUE(waitFor([&] { return recentFilled(warmUp); }));
    }
    for (int i = 0; i < 5; ++i)
        addTake(100 + i * 10, QStringLiteral("take %1").arg(i), QStringLiteral("Email"), recordBytes);
    addTake(50, std::nullopt);
    // Without the per-thread count the byte check below would mean nothing, so the test stops
    // here.
    ASSERT_NE(mainThreadReadBytes(), -1) << "the kernel's per-thread counts are not readable";
    const long long before = mainThreadReadBytes();
    HomeView home;
    home.show();
    // The unreadable take (50 s old) is the newest and shows "—"; only five rows are listed, so
    // take 4 and "older" are left out.
    const QString expected = QStringLiteral("—|take 0|take 1|take 2|take 3");
    const auto shown = [&] { return recentTexts(home).join(QLatin1Char('|')); };
    EXPECT_TRUE(waitFor([&] { return shown() == expected; }, 10'000)) << shown().toStdString();
    const long long after = mainThreadReadBytes();
    EXPECT_LT(after - before, mainThreadAllowance) << "the main thread read the records";
    EXPECT_TRUE(home.recentRows()[1]->findChild<QWidget*>(QStringLiteral("recentMode")))
        << "the mode comes with the record";
}

// A take saved while the page is on screen is listed before its text is written into its record;
// the row shows the text once the record has been rewritten.
TEST_P(HomeViewTest, ATakeListedBeforeItsTextShowsTheTextOnceWritten) {
    HomeView home;
    home.show();
    // The folder is written after the page is on screen, so the page learns of it only through
    // refresh().
    const qint64 when = QDateTime::currentSecsSinceEpoch() - 5;
    const std::filesystem::path folder = Paths::recordingsFolder() / std::to_string(when);
    const auto writeRecord = [&](const QString& text) {
        std::filesystem::create_directories(folder);
        RecordingMeta meta;
        meta.result = text;
        meta.rawResult = text;
        meta.duration = 3000;
        meta.datetime = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        std::ofstream(folder / "meta.json") << meta.toJson().dump();
    };
    // The record first holds an empty text, so the row appears with nothing to show yet.
    writeRecord(QString());
    HistoryStore::shared().refresh();
    ASSERT_TRUE(waitFor([&] { return home.recentRows().size() == 1; }));
    // The same folder's record is rewritten, and the refresh must make the row show the new text.
    writeRecord(QStringLiteral("written afterwards"));
    HistoryStore::shared().refresh();
    const auto shown = [&] { return recentTexts(home).join(QLatin1Char('|')); };
    EXPECT_TRUE(waitFor([&] { return shown() == QStringLiteral("written afterwards"); }))
        << shown().toStdString();
}

TEST_P(HomeViewTest, CountsOfAThousandAreGrouped) {
    setenv("LANG", "de_DE.UTF-8", 1);
    HomeView home;
    // The store's statistics are its own; the page formats what it reports.
    EXPECT_EQ(UILocale::groupedNumber(1000), QStringLiteral("1.000"));
    setenv("LANG", "C.UTF-8", 1);
    // Under C.UTF-8 the locale name falls back to en_US, whose group separator is a comma.
    EXPECT_EQ(UILocale::groupedNumber(1000), QStringLiteral("1,000"));
}

// A statistic that changes while the page is on screen counts to its new value: every number on
// the way lies between the old and the new one (the spring's overshoot is not shown), is written
// the way the final one is (grouped in the user's locale), and the count ends on the value itself.
TEST(HomeStatistics, ANewNumberCountsToItsValueOnScreen) {
    setenv("LANG", "de_DE.UTF-8", 1);
    const auto cards = [](qint64 words, qint64 pace) {
        return QList<StatCardValue>{
            StatCardValue::count(words, true, {}, QStringLiteral("Words dictated")),
            StatCardValue::count(pace, false, QStringLiteral(" wpm"), QStringLiteral("Average pace")),
        };
    };
    StatGrid grid;
    grid.setCards(cards(0, 0));
    grid.resize(700, 200);
    grid.show();
    QApplication::processEvents();
    ASSERT_EQ(grid.shownTexts(), (QStringList{QStringLiteral("0"), QStringLiteral("0 wpm")}));

    grid.setCards(cards(12345, 1500));
    EXPECT_EQ(grid.cards()[0].value, QStringLiteral("12.345")) << "the card's value is the final one at once";
    QVariantAnimation* count = grid.counter(0)->animation();
    ASSERT_EQ(count->state(), QAbstractAnimation::Running);
    // Pausing lets the loop step the animation by hand, in 10 ms steps up to its duration.
    count->pause();
    qint64 previous = 0;
    bool between = false;
    for (int t = 0; t <= count->duration(); t += 10) {
        count->setCurrentTime(t);
        const qint64 shown = grid.counter(0)->shown();
        EXPECT_GE(shown, previous) << t << " ms: counting up, never back";
        EXPECT_LE(shown, 12345) << t << " ms";
        EXPECT_EQ(grid.shownTexts()[0], UILocale::groupedNumber(shown)) << t << " ms";
        // Only a value between 1000 and 12344 carries a dot, so this proves that some grouped
        // number on the way was shown.
        between = between || (shown > 0 && shown < 12345 && grid.shownTexts()[0].contains(QLatin1Char('.')));
        previous = shown;
    }
    EXPECT_TRUE(between) << "numbers on the way show";
    count->resume();
    EXPECT_TRUE(
        waitFor([&] { return grid.counter(1)->animation()->state() == QAbstractAnimation::Stopped; }, 3000));
    EXPECT_TRUE(waitFor([&] { return count->state() == QAbstractAnimation::Stopped; }, 3000));
    EXPECT_EQ(grid.shownTexts(), (QStringList{QStringLiteral("12.345"), QStringLiteral("1500 wpm")}));

    // A change in the middle of a count goes on from the number on screen, down as well as up.
    grid.setCards(cards(20000, 1500));
    // The new count reuses the same animation object, so it is paused again and set to 40 ms into
    // its run.
    count->pause();
    count->setCurrentTime(40); // the spring is quick at first
    const qint64 midway = grid.counter(0)->shown();
    ASSERT_GT(midway, 12345);
    ASSERT_LT(midway, 20000);
    // From the midway number the count now runs down to 100, while the unchanged pace of 1500 is
    // not animated.
    grid.setCards(cards(100, 1500));
    EXPECT_EQ(grid.counter(1)->animation()->state(), QAbstractAnimation::Stopped)
        << "an unchanged number stays";
    count->pause();
    // 10 ms into the downward count the number lies between its start (midway) and its target
    // (100).
    count->setCurrentTime(10);
    EXPECT_LE(grid.counter(0)->shown(), midway);
    EXPECT_GT(grid.counter(0)->shown(), 100);
    count->resume();
    EXPECT_TRUE(waitFor([&] { return count->state() == QAbstractAnimation::Stopped; }, 3000));
    EXPECT_EQ(grid.shownTexts()[0], QStringLiteral("100"));

    // Off screen nobody sees a count: the number is simply the new one.
    grid.hide();
    // While hidden, new values replace the numbers at once and the animation stays stopped.
    grid.setCards(cards(7, 3));
    EXPECT_EQ(count->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(grid.shownTexts(), (QStringList{QStringLiteral("7"), QStringLiteral("3 wpm")}));
    // Restores the locale the other tests expect.
    setenv("LANG", "C.UTF-8", 1);
}

} // namespace
