/*
 * Tests that Permissions::repair redoes the hotkey installation (it grabs the global shortcuts and
 * starts the key monitor again) and calls the injected microphone request. It also tests that
 * Permissions::openPane chooses a settings program from XDG_CURRENT_DESKTOP and the pane name. The
 * fakes are handed to HotkeyManager::install, and the settings programs are small shell scripts
 * placed first on PATH that log how they were started.
 */
#include "Engine/Permissions.h"
#include "Engine/HotkeyManager.h"
#include "Engine/RecordingGestures.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

class PermissionsTest : public TestEnvironment {
protected:
    // Clearing the microphone request keeps a later call from running a lambda that captured a
    // local of a finished test.
    void TearDown() override {
        Permissions::setMicrophoneRequest({});
        HotkeyManager::uninstall();
        TestEnvironment::TearDown();
    }

    FakeGlobalShortcuts shortcuts;
    FakeKeyMonitor monitor;
    FakeInputTrust trust;
    RecordingGestures gestures;
};

TEST_F(PermissionsTest, RepairInstallsGrabsAndMonitorsAgainAndAsksForTheMicrophone) {
    HotkeyManager::install({&shortcuts, &monitor, nullptr, &trust, &gestures});
    int microphoneRequests = 0;
    Permissions::setMicrophoneRequest([&] { ++microphoneRequests; });
    // The grabs made by install are cleared, so the count of two checked below can only come from
    // repair.
    shortcuts.held.clear();

    Permissions::repair();

    // Two starts: one from install and one from repair.
    EXPECT_EQ(monitor.starts, 2);
    EXPECT_EQ(shortcuts.held.size(), 2u);
    EXPECT_EQ(microphoneRequests, 1);
}

// The settings programs are found on PATH; a stand-in records how it was started.
TEST_F(PermissionsTest, TheMicrophonePaneOpensTheDesktopsSoundSettings) {
    QTemporaryDir bin;
    const QString log = bin.filePath(QStringLiteral("started"));
    // Each script appends its own name and all its arguments to the log, and is made executable by
    // its owner.
    auto install = [&](const QString& program) {
        QFile script(bin.filePath(program));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n").arg(program, log).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    install(QStringLiteral("gnome-control-center"));
    install(QStringLiteral("pavucontrol"));
    // PATH and the desktop are saved so they can be restored at the end. PATH is then set to the
    // scripts' folder alone, so only these two programs can be found.
    const QByteArray path = qgetenv("PATH");
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("PATH", bin.path().toLocal8Bit());

    struct Row {
        const char* desktop;
        const char* pane;
        QString started;
    };
    // "ubuntu:GNOME" shows that a colon-separated desktop list still counts as GNOME. The
    // pavucontrol rows expect a trailing space because the script echoes an empty "$*". A Camera
    // pane must start nothing.
    for (const Row& row :
         {Row{"ubuntu:GNOME", "Privacy_Microphone", QStringLiteral("gnome-control-center sound\n")},
          Row{"XFCE", "Privacy_Microphone", QStringLiteral("pavucontrol \n")},
          Row{"KDE", "Privacy_Microphone", QStringLiteral("pavucontrol \n")}, // no systemsettings
          Row{"GNOME", "Privacy_Accessibility", QStringLiteral("gnome-control-center keyboard\n")},
          Row{"GNOME", "Privacy_Camera", QString()}}) {
        QFile::remove(log);
        qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        Permissions::openPane(QLatin1String(row.pane));
        QFile started(log);
        // For a row that expects nothing, the test waits a while and then checks that no script
        // wrote the log.
        if (row.started.isEmpty()) {
            QTest::qWait(200);
            EXPECT_FALSE(started.exists()) << row.desktop << " " << row.pane;
            continue;
        }
        // The program starts asynchronously, so the test waits up to 5 s for the log to have
        // content.
        EXPECT_TRUE(QTest::qWaitFor([&] { return started.exists() && started.size() > 0; }, 5000));
        ASSERT_TRUE(started.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(started.readAll()), row.started) << row.desktop;
    }
    qputenv("PATH", path);
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}
