// The application in a sway session, as a real process on Qt's Wayland platform: it tells once
// what to bind, and the commands a binding runs reach it: a press binding's --hold starts a
// hold-Alt take once the arm delay has passed.
#include "WaylandAppLaunch.h"
#include "WaylandSession.h"

#include <QFile>
#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class WaylandAppTest : public WaylandTestEnvironment {
protected:
    static int command(const char* word) {
        QProcess process;
        process.start(QStringLiteral(CORVALEN_EXECUTABLE), {QLatin1String(word)});
        return process.waitForFinished(10000) ? process.exitCode() : -1;
    }
};

} // namespace

TEST_F(WaylandAppTest, ItTellsWhatToBindAndAHoldFromABindingIsAHoldAltTake) {
    // A hold must last a second before its take starts, so the take follows the hold, not the launch.
    std::filesystem::create_directories(configHome());
    QFile prefs(QString::fromStdString((configHome() / "com.ostrevan.corvalen.json").string()));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"holdOptionArmDelay": 1.0})");
    prefs.close();
    const WaylandAppLaunch app(
        defaultDataRoot(),
        {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland")},
         {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent")}});
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("launch: 16"), 10000));
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("portal: answered"), 10000));
    EXPECT_TRUE(app.messages().contains(
        QStringLiteral("hotkeys: Bind “corvalen --toggle”, or “corvalen --hold” and “--release”, to keys in "
                       "your compositor’s configuration.")));

    // The take starts once the hold has outlasted the arm delay, and the release ends it.
    EXPECT_EQ(command("--hold"), 0);
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("recording start failed"), 10000));
    EXPECT_EQ(command("--release"), 0);
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("command: release"), 10000));
    QStringList seen;
    for (const QString& message : app.messages()) {
        if (message.startsWith(QLatin1String("command: ")))
            seen.push_back(message);
        else if (message.startsWith(QLatin1String("recording start failed")))
            seen.push_back(QStringLiteral("take started"));
    }
    EXPECT_EQ(seen, (QStringList{QStringLiteral("command: hold"), QStringLiteral("take started"),
                                 QStringLiteral("command: release")}));
}
