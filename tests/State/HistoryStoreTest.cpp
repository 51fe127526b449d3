#include "State/HistoryStore.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingNotifications.h"
#include "Support/Async.h"
#include "Support/JsonRecord.h"
#include "Support/Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

RecordingMeta recordOf(const QString& result, qint64 durationMs) {
    RecordingMeta meta;
    meta.result = result;
    meta.rawResult = result;
    meta.duration = durationMs;
    return meta;
}

QString words(int count) {
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("word");
    return list.join(QLatin1Char(' '));
}

// Noon of a local calendar day, as the seconds that name its take folder.
qint64 secondsOn(const QDate& day) {
    return QDateTime(day, QTime(12, 0)).toSecsSinceEpoch();
}

QDate today() {
    return QDate::currentDate();
}

class HistoryStoreTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Paths::ensureAll();
        recordings = Paths::recordingsFolder();
        // A Trash that cannot be set up once made Qt move takes into the working folder.
        previousFolder = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(home().string()));
    }

    void TearDown() override {
        // A statistics run still reading must not resume into the next test.
        settle();
        QDir::setCurrent(previousFolder);
        TestEnvironment::TearDown();
    }

    fs::path writeTake(const std::string& name, const std::optional<RecordingMeta>& meta) {
        const fs::path folder = recordings / name;
        fs::create_directories(folder);
        if (meta)
            writeText(folder / "meta.json", JsonRecord::encodePretty(meta->toJson()).value().toStdString());
        writeText(folder / "output.wav", "RIFF");
        return folder;
    }
    fs::path writeTake(qint64 seconds, const std::optional<RecordingMeta>& meta) {
        return writeTake(std::to_string(seconds), meta);
    }

    // Waits until every statistics run has ended and its result has been applied. A run over few
    // takes can end before its task first awaits, so its result may already be in when this runs.
    static void settle() {
        Async::waitForUtilityWork();
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    // The store after its first statistics have arrived.
    static HistoryStore& loadedStore() {
        HistoryStore& store = HistoryStore::shared();
        settle();
        return store;
    }

    static QStringList ids(const HistoryStore& store) {
        QStringList list;
        for (const HistoryEntry& entry : store.entries())
            list << entry.id;
        return list;
    }

    fs::path trashed(const std::string& name) const { return dataHome() / "Trash" / "files" / name; }

    fs::path recordings;
    QString previousFolder;
};

// Only whole numbers of seconds name takes. A plain string-to-double reading would also accept
// "nan" (which breaks the sort) and "-inf" (always past the retention limit, so sent to the Trash).
TEST_F(HistoryStoreTest, ListsOnlyItemsNamedByWholeSecondsNewestFirst) {
    for (const char* name : {"60", "180", ".DS_Store", "notes", "nan", "NaN", "inf", "-inf", "60.5", "1e3",
                             "+60", "-60", "0x3C", " 60", "99999999999999999999", "9223372036854775807"})
        writeTake(name, recordOf(QStringLiteral("text"), 1000));
    writeText(recordings / "120", "a stray file named by digits");

    HistoryStore& store = loadedStore();

    EXPECT_EQ(ids(store).join(QLatin1Char(',')).toStdString(), "180,120,60");
    const HistoryEntry& oldest = store.entries().back();
    EXPECT_EQ(oldest.date, QDateTime(QDate(1970, 1, 1), QTime(0, 1), Qt::UTC));
    EXPECT_EQ(oldest.folder.toStdString(), (recordings / "60").string());
    EXPECT_EQ(store.stats().totalDictations, 3);
    EXPECT_EQ(store.stats().totalWords, 2) << "the stray file counts as a take without a record";

    // Everything listed is from 1970, so retention sends it away; the odd names are left alone.
    Preferences::standard().set(QStringLiteral("historyRetentionDays"), 7);
    store.refresh();
    EXPECT_TRUE(store.entries().isEmpty());
    for (const char* name : {"60", "120", "180"})
        EXPECT_TRUE(fs::exists(trashed(name))) << name;
    for (const char* name : {"nan", "-inf", "inf", "60.5", "9223372036854775807"})
        EXPECT_TRUE(fs::exists(recordings / name)) << name;
}

TEST_F(HistoryStoreTest, RetentionMovesOnlyTakesOlderThanTheLimitToTheTrash) {
    const qint64 eightDaysAgo = QDateTime::currentDateTime().addDays(-8).toSecsSinceEpoch();
    const qint64 sixDaysAgo = QDateTime::currentDateTime().addDays(-6).toSecsSinceEpoch();
    struct Case {
        const char* name;
        std::optional<qint64> days;
        bool oldTakeMoved;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"zero", 0, false},
        {"negative", -3, false},
        {"seven", 7, true},
        {"beyond any calendar", 4'000'000'000'000LL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetSharedInstances();
        fs::remove_all(recordings);
        fs::remove_all(dataHome() / "Trash");
        writeTake(eightDaysAgo, recordOf(QStringLiteral("old"), 1000));
        writeTake(sixDaysAgo, recordOf(QStringLiteral("recent"), 1000));
        if (c.days)
            Preferences::standard().set(QStringLiteral("historyRetentionDays"), *c.days);
        else
            Preferences::standard().remove(QStringLiteral("historyRetentionDays"));

        HistoryStore& store = loadedStore();

        const std::string old = std::to_string(eightDaysAgo);
        EXPECT_EQ(fs::exists(trashed(old)), c.oldTakeMoved);
        EXPECT_EQ(fs::exists(recordings / old), !c.oldTakeMoved);
        EXPECT_TRUE(fs::exists(recordings / std::to_string(sixDaysAgo)));
        EXPECT_EQ(store.entries().size(), c.oldTakeMoved ? 1 : 2);
        EXPECT_EQ(store.stats().totalDictations, c.oldTakeMoved ? 1 : 2);
    }
}

TEST_F(HistoryStoreTest, ATakeThatCannotBeTrashedIsLeftOutAndTriedAgain) {
    const qint64 old = QDateTime::currentDateTime().addDays(-30).toSecsSinceEpoch();
    writeTake(old, recordOf(QStringLiteral("old"), 1000));
    writeText(dataHome() / "Trash", "a file where the Trash folder should be");
    Preferences::standard().set(QStringLiteral("historyRetentionDays"), 7);

    HistoryStore& store = loadedStore();
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_TRUE(fs::exists(recordings / std::to_string(old) / "meta.json"));
    EXPECT_FALSE(fs::exists(home() / "files")) << "nothing lands in the working folder";

    fs::remove(dataHome() / "Trash");
    store.refresh();
    EXPECT_FALSE(fs::exists(recordings / std::to_string(old)));
    EXPECT_TRUE(fs::exists(trashed(std::to_string(old))));
}

TEST_F(HistoryStoreTest, StatisticsCountWordsRateAndDaysOfReadableTakes) {
    const qint64 base = secondsOn(today().addDays(-10));
    writeTake(base, recordOf(QStringLiteral("  hello   world\nnew\tline  "), 30'000));
    writeTake(base + 1, recordOf(words(96), 60'000));
    writeTake(base + 2, std::nullopt); // no record
    writeText(recordings / std::to_string(base + 3) / "meta.json", "{\"result\": \"not a whole record\"}");
    writeTake(base + 4, recordOf(QString::fromUtf8("\u4eca\u5929\u5929\u6c14\u5f88\u597d"), 0)); // one word

    HistoryStore& store = loadedStore();

    EXPECT_EQ(store.stats().totalDictations, 5);
    EXPECT_EQ(store.stats().totalWords, 4 + 96 + 1);
    EXPECT_EQ(store.stats().averageWPM, 101 * 60 / 90) << "101 words over 90 s of audio";
    EXPECT_EQ(store.stats().streakDays, 0) << "the latest take is ten days old";
}

TEST_F(HistoryStoreTest, AverageNeedsMoreThanThreeSecondsOfAudio) {
    const QDateTime now = QDateTime::currentDateTime();
    struct Case {
        qint64 durationMs;
        qint64 expected;
    };
    for (const Case c : {Case{3'000, 0}, Case{3'001, 1999}, Case{90'000, 66}}) {
        const fs::path folder = writeTake(1000 + c.durationMs, recordOf(words(100), c.durationMs));
        const HistoryEntry entry = *HistoryEntry::fromFolder(QString::number(1000 + c.durationMs),
                                                             QString::fromStdString(folder.string()));
        EXPECT_EQ(HistoryStore::computeStats({entry}, {}, now).stats.averageWPM, c.expected) << c.durationMs;
    }
}

TEST_F(HistoryStoreTest, StreakRunsBackFromTodayOrYesterday) {
    const QDateTime now(QDate(2026, 3, 15), QTime(9, 30));
    const QDate day = now.date();
    struct Case {
        const char* name;
        std::vector<int> daysAgo;
        qint64 streak;
    };
    const Case cases[] = {
        {"today and yesterday", {0, 1}, 2},
        {"yesterday and the day before, none today", {1, 2}, 2},
        {"latest two days ago", {2, 3, 4}, 0},
        {"no takes", {}, 0},
        {"a gap stops the count", {0, 1, 3, 4}, 2},
        {"several takes on one day count once", {0, 0, 0, 1}, 2},
        {"a take in the future does not count", {-1}, 0},
    };
    for (const Case& c : cases) {
        QList<HistoryEntry> entries;
        HistoryStore::MetaCache cache;
        for (size_t i = 0; i < c.daysAgo.size(); ++i) {
            const qint64 seconds = secondsOn(day.addDays(-c.daysAgo[i])) + static_cast<qint64>(i);
            const HistoryEntry entry =
                *HistoryEntry::fromFolder(QString::number(seconds), QStringLiteral("/nonexistent"));
            entries << entry;
            cache.insert(entry.id, recordOf(QStringLiteral("hi"), 1000));
        }
        EXPECT_EQ(HistoryStore::computeStats(entries, cache, now).stats.streakDays, c.streak) << c.name;
    }
}

TEST_F(HistoryStoreTest, StatisticsUseTheCacheAndTheFolderDateNotTheRecordsOwn) {
    const qint64 seconds = secondsOn(today());
    const fs::path folder = writeTake(seconds, recordOf(QStringLiteral("on disk"), 1000));
    const HistoryEntry entry =
        *HistoryEntry::fromFolder(QString::number(seconds), QString::fromStdString(folder.string()));
    RecordingMeta cached = recordOf(QStringLiteral("three cached words"), 1000);
    cached.datetime = QStringLiteral("1999-01-01T00:00:00");

    const HistoryStore::StatsRun run = HistoryStore::computeStats({entry}, {{entry.id, cached}});
    EXPECT_EQ(run.stats.totalWords, 3);
    EXPECT_EQ(run.stats.streakDays, 1);
    EXPECT_TRUE(run.read.isEmpty()) << "nothing read that the cache held";

    const HistoryStore::StatsRun cold = HistoryStore::computeStats({entry}, {});
    EXPECT_EQ(cold.stats.totalWords, 2);
    ASSERT_TRUE(cold.read.contains(entry.id));
    EXPECT_EQ(cold.read.value(entry.id).result, QStringLiteral("on disk"));
}

// The records the statistics read off the main thread are kept, so the pages need no disk.
TEST_F(HistoryStoreTest, RecordsReadForTheStatisticsAreServedFromTheCache) {
    const fs::path folder = writeTake(secondsOn(today()), recordOf(QStringLiteral("kept"), 1000));
    HistoryStore& store = loadedStore();
    fs::remove(folder / "meta.json");

    const std::optional<RecordingMeta> record = store.meta(store.entries().front());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->result, QStringLiteral("kept"));
}

TEST_F(HistoryStoreTest, MetaReadsAndCachesOnAMissAndCachesNoFailure) {
    HistoryStore& store = loadedStore();
    const fs::path folder = writeTake(secondsOn(today()), std::nullopt);
    store.refresh();
    const HistoryEntry entry = store.entries().front();
    QSignalSpy cacheChanges(&store, &HistoryStore::metaCacheChanged);

    EXPECT_FALSE(store.meta(entry).has_value());
    EXPECT_EQ(cacheChanges.count(), 0);

    writeText(folder / "meta.json",
              JsonRecord::encodePretty(recordOf(QStringLiteral("now"), 1).toJson()).value().toStdString());
    EXPECT_EQ(store.meta(entry)->result, QStringLiteral("now"));
    EXPECT_EQ(cacheChanges.count(), 1);
    fs::remove(folder / "meta.json");
    EXPECT_EQ(store.meta(entry)->result, QStringLiteral("now"));
}

// A take's first record has no text yet; once it is rewritten with the delivered text and the
// save is noticed, the page must show the text rather than the cached empty record.
TEST_F(HistoryStoreTest, ARecordCachedBeforeItsTextIsReadAgainAfterTheNextRefresh) {
    const fs::path folder = writeTake(secondsOn(today()), recordOf(QString(), 1000));
    HistoryStore& store = loadedStore();
    const HistoryEntry entry = store.entries().front();
    EXPECT_EQ(store.meta(entry)->result, QString());

    writeText(folder / "meta.json",
              JsonRecord::encodePretty(recordOf(QStringLiteral("Delivered text"), 1000).toJson())
                  .value()
                  .toStdString());
    QSignalSpy stats(&store, &HistoryStore::statsChanged);
    RecordingNotifications::shared().postRecordingSaved();
    ASSERT_TRUE(stats.wait(5000));

    EXPECT_EQ(store.meta(entry)->result, QStringLiteral("Delivered text"));
    EXPECT_EQ(store.stats().totalWords, 2);
}

TEST_F(HistoryStoreTest, TenNoticesWithinTheDebounceCauseOneRefresh) {
    HistoryStore& store = loadedStore();
    QSignalSpy stats(&store, &HistoryStore::statsChanged);
    QSignalSpy entries(&store, &HistoryStore::entriesChanged);
    writeTake(secondsOn(today()), recordOf(QStringLiteral("new take"), 1000));

    QElapsedTimer sinceLast;
    for (int i = 0; i < 10; ++i) {
        RecordingNotifications::shared().postRecordingSaved();
        sinceLast.start();
        QTest::qWait(20);
    }
    EXPECT_EQ(entries.count(), 0) << "nothing before the debounce has passed";
    ASSERT_TRUE(entries.wait(2000));
    EXPECT_GE(sinceLast.elapsed(), 250);
    QTest::qWait(600);

    EXPECT_EQ(entries.count(), 1);
    EXPECT_EQ(stats.count(), 1) << "one refresh, so one statistics run";
    EXPECT_EQ(store.stats().totalDictations, 1);
}

TEST_F(HistoryStoreTest, NoticesFromAnotherThreadArriveOnTheMainThread) {
    HistoryStore& store = loadedStore();
    writeTake(secondsOn(today()), recordOf(QStringLiteral("saved by a pool thread"), 1000));
    QSignalSpy entries(&store, &HistoryStore::entriesChanged);

    QThreadPool::globalInstance()->start([] { RecordingNotifications::shared().postRecordingSaved(); });
    ASSERT_TRUE(entries.wait(3000));
    EXPECT_EQ(store.entries().size(), 1);
}

TEST_F(HistoryStoreTest, TheWatchedFolderReportsTakesAddedAndRemovedByOthers) {
    HistoryStore& store = loadedStore();
    QSignalSpy entries(&store, &HistoryStore::entriesChanged);

    const fs::path folder = writeTake(secondsOn(today()), recordOf(QStringLiteral("from outside"), 1000));
    ASSERT_TRUE(entries.wait(3000)) << "a new take folder is noticed without any notification";
    EXPECT_EQ(store.entries().size(), 1);

    fs::remove_all(folder);
    ASSERT_TRUE(entries.wait(3000));
    EXPECT_TRUE(store.entries().isEmpty());
}

TEST_F(HistoryStoreTest, EntriesNotifyOnlyWhenTheListedTakesChange) {
    writeTake(100, recordOf(QStringLiteral("a"), 1000));
    HistoryStore& store = loadedStore();
    QSignalSpy entries(&store, &HistoryStore::entriesChanged);
    QSignalSpy stats(&store, &HistoryStore::statsChanged);

    store.refresh();
    settle();
    EXPECT_EQ(stats.count(), 1);
    EXPECT_EQ(entries.count(), 0);

    writeTake(200, recordOf(QStringLiteral("b"), 1000));
    store.refresh();
    EXPECT_EQ(entries.count(), 1);
    EXPECT_EQ(ids(store).join(QLatin1Char(',')).toStdString(), "200,100");
}

TEST_F(HistoryStoreTest, DeleteMovesTheTakeToTheTrashAndAFailedMoveKeepsItListed) {
    writeTake(100, recordOf(QStringLiteral("a"), 1000));
    writeTake(200, recordOf(QStringLiteral("b"), 1000));
    HistoryStore& store = loadedStore();

    writeText(dataHome() / "Trash", "blocks the Trash");
    store.deleteEntry(store.entries().front());
    EXPECT_EQ(ids(store).join(QLatin1Char(',')).toStdString(), "200,100");
    EXPECT_FALSE(fs::exists(home() / "files"));

    fs::remove(dataHome() / "Trash");
    store.deleteEntry(store.entries().front());
    EXPECT_EQ(ids(store).join(QLatin1Char(',')).toStdString(), "100");
    EXPECT_TRUE(fs::exists(trashed("200") / "meta.json"));
    EXPECT_TRUE(fs::exists(dataHome() / "Trash" / "info" / "200.trashinfo"));
}

TEST_F(HistoryStoreTest, DeleteAllTrashesEveryTakeAndOnAnEmptyHistoryOnlyRefreshes) {
    HistoryStore& store = loadedStore();
    QSignalSpy stats(&store, &HistoryStore::statsChanged);
    store.deleteAll();
    settle();
    EXPECT_EQ(stats.count(), 1) << "one refresh";
    EXPECT_TRUE(store.entries().isEmpty());

    for (qint64 seconds : {100, 200, 300})
        writeTake(seconds, recordOf(QStringLiteral("x"), 1000));
    store.refresh();
    settle();
    ASSERT_EQ(store.entries().size(), 3);
    ASSERT_EQ(store.stats().totalDictations, 3);

    store.deleteAll();
    settle();
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_EQ(store.stats(), DictationStats{});
    for (const char* name : {"100", "200", "300"})
        EXPECT_TRUE(fs::exists(trashed(name))) << name;
}

TEST_F(HistoryStoreTest, AMissingRecordingsFolderGivesAnEmptyHistory) {
    fs::remove_all(recordings);
    HistoryStore& store = loadedStore();
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_EQ(store.stats(), DictationStats{});
}

} // namespace

// Readers elsewhere (the History search) hand back records in batches: one notice per batch, and
// records of takes no longer listed are not kept, as no refresh would prune them later.
TEST_F(HistoryStoreTest, ABatchOfRecordsIsKeptWithOneNoticeAndOnlyForListedTakes) {
    const qint64 first = secondsOn(today());
    writeTake(first, std::nullopt);
    writeTake(first + 1, std::nullopt);
    HistoryStore& store = loadedStore();
    QSignalSpy cacheChanges(&store, &HistoryStore::metaCacheChanged);

    HistoryStore::MetaCache batch;
    batch.insert(QString::number(first), recordOf(QStringLiteral("one"), 1000));
    batch.insert(QString::number(first + 1), recordOf(QStringLiteral("two"), 1000));
    batch.insert(QStringLiteral("12345"), recordOf(QStringLiteral("gone"), 1000));
    store.storeMetas(batch);

    EXPECT_EQ(cacheChanges.count(), 1);
    EXPECT_EQ(store.metaCache().size(), 2);
    EXPECT_FALSE(store.metaCache().contains(QStringLiteral("12345")));
    EXPECT_EQ(store.meta(store.entries().back())->result, QStringLiteral("one"));

    store.storeMetas({{QStringLiteral("12345"), recordOf(QStringLiteral("gone"), 1000)}});
    EXPECT_EQ(cacheChanges.count(), 1) << "nothing kept, nothing told";
}
