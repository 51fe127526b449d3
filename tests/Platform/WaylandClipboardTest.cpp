// The clipboard over ext data control, which none of the compositors the Wayland tests run
// offers: a compositor of our own (data_control_server) offers it, alone or beside wlroots' data
// control, and copies and pastes as another program would.
#include "Platform/WaylandClipboard.h"
#include "Harness/TestEnvironment.h"
#include "Platform/WaylandConnection.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString textType = QStringLiteral("text/plain;charset=utf-8");

class WaylandClipboardTest : public TestEnvironment {
protected:
    void TearDown() override {
        stop();
        TestEnvironment::TearDown();
    }
    void stop() {
        clipboard.reset();
        connection.reset();
        if (server.state() != QProcess::NotRunning) {
            server.closeWriteChannel();
            if (!server.waitForFinished(5000))
                server.kill();
        }
        restore("XDG_RUNTIME_DIR", savedRuntime);
        restore("WAYLAND_DISPLAY", savedDisplay);
        lines.clear();
    }
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Starts the compositor offering `offered` ("ext", "wlr" or "both") and connects to it.
    void start(const QString& offered) {
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        savedDisplay = qgetenv("WAYLAND_DISPLAY");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qputenv("WAYLAND_DISPLAY", "corvalen-data-control");
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(QStringLiteral(DATA_CONTROL_SERVER), {QStringLiteral("corvalen-data-control"), offered});
        ASSERT_EQ(said("ready"), "ready");
        connection = WaylandConnection::open();
        ASSERT_NE(connection, nullptr);
        clipboard = std::make_unique<WaylandClipboard>(*connection);
        connection->roundtrip();
    }

    // The next line the compositor prints that starts with `prefix`; empty when none comes.
    std::string said(const std::string& prefix) {
        std::string found;
        waitFor([&] {
            while (server.canReadLine()) {
                const std::string line = server.readLine().trimmed().toStdString();
                lines.push_back(line);
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void tell(const QString& line) { server.write((line + QLatin1Char('\n')).toUtf8()); }

    // What another program reads from CLIPBOARD or PRIMARY, through the compositor.
    QByteArray paste(const QString& which) {
        tell(QStringLiteral("paste ") + which + QLatin1Char(' ') + textType);
        const std::string line = said("pasted");
        return QByteArray::fromHex(QByteArray::fromStdString(line.substr(std::min<size_t>(line.size(), 7))));
    }
    // Another program copies text to CLIPBOARD or PRIMARY; returns once we have seen it.
    void copy(const QString& which, const QString& text) {
        const long before = clipboard->changeCount();
        tell(QStringLiteral("copy ") + which + QLatin1Char(' ') + textType + QLatin1Char(' ') + text);
        EXPECT_EQ(said("copied"), "copied");
        connection->roundtrip();
        if (which == QLatin1String("clipboard")) {
            EXPECT_TRUE(waitFor([&] { return clipboard->changeCount() != before; }));
        }
    }

    QTemporaryDir runtime;
    QByteArray savedRuntime;
    QByteArray savedDisplay;
    QProcess server;
    std::vector<std::string> lines;
    std::unique_ptr<WaylandConnection> connection;
    std::unique_ptr<WaylandClipboard> clipboard;
};

} // namespace

TEST_F(WaylandClipboardTest, ExtDataControlIsTakenBeforeWlroots) {
    const struct {
        const char* offered;
        const char* protocol;
    } rows[] = {
        {"ext", "ext_data_control_manager_v1"},
        {"both", "ext_data_control_manager_v1"},
        {"wlr", "zwlr_data_control_manager_v1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offered);
        start(QString::fromLatin1(row.offered));
        ASSERT_TRUE(clipboard->isReady());
        EXPECT_EQ(clipboard->protocol(), QLatin1String(row.protocol));
        clipboard->write({{textType, "take"}});
        EXPECT_EQ(paste(QStringLiteral("clipboard")), "take");
        std::vector<std::string> bound;
        for (const std::string& line : lines)
            if (line.rfind("bound", 0) == 0)
                bound.push_back(line);
        EXPECT_EQ(bound, std::vector<std::string>{std::string("bound ") + row.protocol})
            << "only the chosen manager is bound";
        stop();
    }
}

// What a paste does to the selections, over ext data control: the user's CLIPBOARD and PRIMARY
// are read from their owner, the transcript goes on both, and both are put back.
TEST_F(WaylandClipboardTest, BothSelectionsAreSavedAndPutBackOverExt) {
    start(QStringLiteral("ext"));
    ASSERT_EQ(clipboard->protocol(), QStringLiteral("ext_data_control_manager_v1"));
    copy(QStringLiteral("clipboard"), QStringLiteral("the user's copy"));
    copy(QStringLiteral("primary"), QStringLiteral("the user's selection"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("the user's copy"));
    EXPECT_EQ(clipboard->selectionText(), QStringLiteral("the user's selection"));

    const ClipboardSnapshot saved = clipboard->snapshot();
    ASSERT_EQ(saved, (ClipboardSnapshot{{textType, "the user's copy"}}));
    const long beforeWrite = clipboard->changeCount();
    clipboard->write({{textType, "transcript"}});
    clipboard->setSelectionText(QStringLiteral("transcript"));
    EXPECT_NE(clipboard->changeCount(), beforeWrite);
    EXPECT_EQ(paste(QStringLiteral("clipboard")), "transcript");
    EXPECT_EQ(paste(QStringLiteral("primary")), "transcript");

    clipboard->write(saved);
    clipboard->releaseSelection();
    EXPECT_EQ(paste(QStringLiteral("clipboard")), "the user's copy");
    EXPECT_EQ(paste(QStringLiteral("primary")), "the user's selection");

    // A copy made meanwhile is another program's, and counts as a change.
    const long beforeCopy = clipboard->changeCount();
    copy(QStringLiteral("clipboard"), QStringLiteral("newer"));
    EXPECT_GT(clipboard->changeCount(), beforeCopy);
    EXPECT_EQ(clipboard->text(), QStringLiteral("newer"));
}
