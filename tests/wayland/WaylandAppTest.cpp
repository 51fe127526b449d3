// The application in a sway session, as a real process on Qt's Wayland platform: it tells once
// what to bind, and the commands a binding runs reach it: a press binding's --hold starts a
// hold-Alt take once the arm delay has passed.
#include "WaylandSession.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class WaylandAppTest : public WaylandTestEnvironment {
protected:
    void TearDown() override {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.terminate();
            if (!m_app.waitForFinished(10000))
                m_app.kill();
        }
        WaylandTestEnvironment::TearDown();
    }
    QStringList messages() const {
        QFile file(QString::fromStdString((defaultDataRoot() / "Logs" / "corvalen.log").string()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        // "MM-dd hh:mm:ss.zzz level  message"
        for (const QString& line :
             QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines.push_back(line.section(QLatin1Char(' '), 3).trimmed());
        return lines;
    }
    bool waitForMessage(const QString& prefix) const {
        return QTest::qWaitFor(
            [&] {
                for (const QString& message : messages())
                    if (message.startsWith(prefix))
                        return true;
                return false;
            },
            10000);
    }
    static int command(const char* word) {
        QProcess process;
        process.start(QStringLiteral(CORVALEN_EXECUTABLE), {QLatin1String(word)});
        return process.waitForFinished(10000) ? process.exitCode() : -1;
    }

    QProcess m_app;
};

} // namespace

TEST_F(WaylandAppTest, ItTellsWhatToBindAndAHoldFromABindingIsAHoldAltTake) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    // The take's model cannot be fetched, so a take that starts ends at once with a log line.
    environment.insert(QStringLiteral("CORVALEN_HUB_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));
    m_app.setProcessEnvironment(environment);
    // A hold must last a second before its take starts, so the take follows the hold, not the launch.
    std::filesystem::create_directories(configHome());
    QFile prefs(QString::fromStdString((configHome() / "com.ostrevan.corvalen.json").string()));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"holdOptionArmDelay": 1.0})");
    prefs.close();
    // Its log file is what the test reads; Qt's warnings about the headless output are noise.
    m_app.setStandardOutputFile(QProcess::nullDevice());
    m_app.setStandardErrorFile(QProcess::nullDevice());
    m_app.start(QStringLiteral(CORVALEN_EXECUTABLE), {});
    ASSERT_TRUE(waitForMessage(QStringLiteral("launch: 16")));
    EXPECT_TRUE(messages().contains(
        QStringLiteral("hotkeys: Bind “corvalen --toggle”, or “corvalen --hold” and “--release”, to keys in "
                       "your compositor’s configuration.")));

    // The take starts once the hold has outlasted the arm delay, and the release ends it.
    EXPECT_EQ(command("--hold"), 0);
    ASSERT_TRUE(waitForMessage(QStringLiteral("recording start failed")));
    EXPECT_EQ(command("--release"), 0);
    ASSERT_TRUE(waitForMessage(QStringLiteral("command: release")));
    QStringList seen;
    for (const QString& message : messages()) {
        if (message.startsWith(QLatin1String("command: ")))
            seen.push_back(message);
        else if (message.startsWith(QLatin1String("recording start failed")))
            seen.push_back(QStringLiteral("take started"));
    }
    EXPECT_EQ(seen, (QStringList{QStringLiteral("command: hold"), QStringLiteral("take started"),
                                 QStringLiteral("command: release")}));
}
