#include "Support/CVLog.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

class CVLogTest : public TestEnvironment {
protected:
    fs::path logFile() const { return defaultDataRoot() / "Logs" / "corvalen.log"; }
    fs::path oldLogFile() const { return defaultDataRoot() / "Logs" / "corvalen.1.log"; }
};

TEST_F(CVLogTest, WritesTheExactLineFormatAndCreatesTheLogsFolder) {
    ASSERT_FALSE(fs::exists(defaultDataRoot() / "Logs"));
    CVLog::emit("agent: bridge listening");
    CVLog::emit(QStringLiteral("take failed: the model is missing"), true);
    CVLog::flush();

    const QString text = QString::fromStdString(readText(logFile()));
    const QRegularExpression format(QStringLiteral(
        "^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d info  agent: bridge listening\\n"
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ERROR take failed: the model is missing\\n$"));
    EXPECT_TRUE(format.match(text).hasMatch()) << text.toStdString();
}

TEST_F(CVLogTest, StampIsTheLocalMonthDayAndTimeOfWriting) {
    const auto before = QDateTime::currentDateTime();
    const std::string line = CVLog::formatLine("x", false);
    const QDateTime stamp = QDateTime::fromString(QString::fromStdString(line.substr(0, 18)),
                                                  QStringLiteral("MM-dd HH:mm:ss.zzz"));
    ASSERT_TRUE(stamp.isValid()) << line;
    EXPECT_EQ(stamp.date().month(), before.date().month());
    EXPECT_EQ(stamp.date().day(), before.date().day());
    EXPECT_LE(std::abs(stamp.time().msecsTo(before.time())), 2000);
}

TEST_F(CVLogTest, MessagesWithLineBreaksAreWrittenUnescaped) {
    CVLog::emit("first\nsecond");
    CVLog::flush();
    EXPECT_NE(readText(logFile()).find(" info  first\nsecond\n"), std::string::npos);
}

TEST_F(CVLogTest, RotatesOnlyAboveOneMillionBytes) {
    for (const auto& [size, rotates] : {std::pair{1'000'000, false}, std::pair{1'000'001, true}}) {
        fs::remove_all(defaultDataRoot() / "Logs");
        writeText(oldLogFile(), "an older generation\n");
        writeText(logFile(), std::string(static_cast<size_t>(size), 'x'));
        CVLog::emit("next line");
        CVLog::flush();
        const std::string current = readText(logFile());
        if (rotates) {
            EXPECT_EQ(fs::file_size(oldLogFile()), 1'000'001u)
                << "the full file replaced the older generation";
            EXPECT_EQ(current, current.substr(0, 19) + "info  next line\n");
            EXPECT_EQ(current.size(), 35u);
        } else {
            EXPECT_EQ(readText(oldLogFile()), "an older generation\n");
            EXPECT_EQ(current.size(), 1'000'000u + 35u);
        }
    }
}

TEST_F(CVLogTest, TailWithoutAFileSaysSo) {
    EXPECT_EQ(CVLog::tail(50), "(no log yet)");
}

TEST_F(CVLogTest, TailKeepsTheLastPiecesSplitAtLineFeeds) {
    std::string sixty;
    for (int i = 1; i <= 60; ++i)
        sixty += "line " + std::to_string(i) + "\n";
    writeText(logFile(), sixty);
    // The 50th piece is the empty one after the last line feed: 49 lines come back.
    std::string expected;
    for (int i = 12; i <= 60; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(CVLog::tail(50), expected);

    writeText(logFile(), "a\nb\nc\n");
    EXPECT_EQ(CVLog::tail(50), "a\nb\nc\n");
    EXPECT_EQ(CVLog::tail(0), "");
}

TEST_F(CVLogTest, TailLooksOnlyAtTheLast64KiBAndRepairsACutCharacter) {
    // "é" is two bytes; with 65,535 more bytes after it, the window starts on its second byte.
    std::string text = "start of file\n\xC3\xA9";
    text += std::string(65'535 - 1, 'y') + "\n";
    writeText(logFile(), text);
    const std::string tail = CVLog::tail(50);
    EXPECT_EQ(tail.rfind("\xEF\xBF\xBD", 0), 0u) << "the window begins with U+FFFD";
    EXPECT_EQ(tail.find("start of file"), std::string::npos);
}

TEST_F(CVLogTest, TailMasksTheHomeFolderButTheFileKeepsIt) {
    const std::string model = (home() / "models" / "parakeet").string();
    CVLog::emit("models: loaded " + model);
    CVLog::flush();
    EXPECT_NE(CVLog::tail(50).find("models: loaded ~/models/parakeet"), std::string::npos);
    EXPECT_NE(readText(logFile()).find(model), std::string::npos);
}

TEST_F(CVLogTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int threads = 8, perThread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                CVLog::emit("worker " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(40, 'z'));
        });
    // tail() reads while lines are being written; it must never fail or block.
    for (int i = 0; i < 20; ++i)
        (void)CVLog::tail(50);
    for (auto& w : workers)
        w.join();
    CVLog::flush();

    const QStringList lines =
        QString::fromStdString(readText(logFile())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    const QRegularExpression whole(QStringLiteral("^\\S+ \\S+ info  worker (\\d) line (\\d+) z{40}$"));
    std::vector<int> next(threads, 0);
    for (const QString& line : lines) {
        const auto m = whole.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[static_cast<size_t>(t)]++) << line.toStdString();
    }
}

TEST_F(CVLogTest, FollowsAMovedDataFolderAtTheNextLine) {
    writeText(configHome() / "com.ostrevan.corvalen.json",
              "{\"appFolderDirectory\":\"" + (home() / "moved").string() + "\"}");
    CVLog::emit("after the move");
    CVLog::flush();
    EXPECT_NE(readText(home() / "moved" / "Corvalen" / "Logs" / "corvalen.log").find("after the move"),
              std::string::npos);
}
