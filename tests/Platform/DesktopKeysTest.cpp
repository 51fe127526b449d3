// What a Wayland desktop lets us do with keys, decided without a compositor: which desktop the
// session is, KDE's choice of the keys Xwayland may read (the user's kwinrc, watched), and where
// "Privacy_Accessibility" takes the user.
#include "Engine/Permissions.h"
#include "Harness/TestEnvironment.h"
#include "Platform/KwinEavesdrops.h"
#include "Platform/WaylandDesktop.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

using Mode = KwinEavesdrops::Mode;

TEST(WaylandDesktopTest, TheVariableDecidesAndTheGlobalsOnlyWhenItNamesNeither) {
    const struct {
        const char* currentDesktop;
        std::set<std::string> globals;
        WaylandDesktop expected;
    } rows[] = {
        {"GNOME", {}, WaylandDesktop::gnome},
        {"ubuntu:GNOME", {}, WaylandDesktop::gnome},
        {"GNOME-Classic:GNOME", {}, WaylandDesktop::gnome},
        {"KDE", {}, WaylandDesktop::kde},
        {"kde", {}, WaylandDesktop::kde},
        // The variable wins over globals that say otherwise.
        {"KDE", {"gtk_shell1"}, WaylandDesktop::kde},
        {"sway", {"gtk_shell1"}, WaylandDesktop::gnome},
        {"", {"gtk_shell1", "wl_seat"}, WaylandDesktop::gnome},
        {"", {"org_kde_kwin_fake_input"}, WaylandDesktop::kde},
        {"", {"org_kde_plasma_shell"}, WaylandDesktop::kde},
        // wlroots offers KDE's decoration protocol too; that alone is no KDE.
        {"sway", {"org_kde_kwin_server_decoration_manager", "zwlr_layer_shell_v1"}, WaylandDesktop::other},
        {"", {}, WaylandDesktop::other},
        {"GNOMEish", {}, WaylandDesktop::other},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(detectWaylandDesktop(QString::fromLatin1(row.currentDesktop),
                                       [&](const char* name) { return row.globals.count(name) != 0; }),
                  row.expected)
            << row.currentDesktop;
    }
}

TEST(KwinEavesdropsParseTest, ReadsTheChoiceOfTheXwaylandGroupOnly) {
    const struct {
        const char* kwinrc;
        std::optional<Mode> expected;
    } rows[] = {
        {"[Xwayland]\nXwaylandEavesdrops=Combinations\n", Mode::combinations},
        {"[Xwayland]\nXwaylandEavesdrops=all\n", Mode::all},
        {"[Xwayland]\nXwaylandEavesdrops = Modifiers \n", Mode::modifiers},
        {"[Xwayland]\nXwaylandEavesdrops=2\n", Mode::combinations},
        {"[Xwayland]\nXwaylandEavesdrops[$i]=All\n", Mode::all},
        {"[Xwayland]\nXwaylandEavesdrops=None\nXwaylandEavesdrops=All\n", Mode::all},
        // A value KWin cannot read is its default.
        {"[Xwayland]\nXwaylandEavesdrops=Everything\n", Mode::none},
        {"[Xwayland]\nXwaylandEavesdrops=7\n", Mode::none},
        // Another group's key of that name, a comment, or no such key: not set here.
        {"[Windows]\nXwaylandEavesdrops=All\n", std::nullopt},
        {"[Xwayland]\n#XwaylandEavesdrops=All\nXwaylandCrashPolicy=Stop\n", std::nullopt},
        {"[Xwayland]\nXwaylandEavesdrops=All\n[Xwayland][Extra]\nXwaylandEavesdrops=None\n", Mode::all},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(KwinEavesdrops::parse(row.kwinrc), row.expected) << row.kwinrc;
}

class KwinEavesdropsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        std::filesystem::create_directories(configHome());
        qputenv("XDG_CONFIG_DIRS", m_system.path().toLocal8Bit());
    }
    void TearDown() override {
        qunsetenv("XDG_CONFIG_DIRS");
        TestEnvironment::TearDown();
    }
    // As KConfig saves: a new file renamed over the old one.
    static void save(const QString& path, const QByteArray& text) {
        QSaveFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        ASSERT_TRUE(file.commit());
    }
    QString userFile() const { return QString::fromStdString((configHome() / "kwinrc").string()); }
    QString systemFile() const { return m_system.filePath(QStringLiteral("kwinrc")); }

    QTemporaryDir m_system;
};

TEST_F(KwinEavesdropsTest, TheUsersFileWinsOverTheSystemsAndAbsenceMeansNone) {
    const struct {
        const char* user; // null: no file
        const char* system;
        Mode expected;
    } rows[] = {
        {nullptr, nullptr, Mode::none},
        {nullptr, "[Xwayland]\nXwaylandEavesdrops=All\n", Mode::all},
        {"[Xwayland]\nXwaylandEavesdrops=Modifiers\n", "[Xwayland]\nXwaylandEavesdrops=All\n",
         Mode::modifiers},
        {"[General]\n", "[Xwayland]\nXwaylandEavesdrops=Combinations\n", Mode::combinations},
    };
    for (const auto& row : rows) {
        QFile::remove(userFile());
        QFile::remove(systemFile());
        if (row.user)
            save(userFile(), row.user);
        if (row.system)
            save(systemFile(), row.system);
        const KwinEavesdrops eavesdrops;
        EXPECT_EQ(eavesdrops.mode(), row.expected) << (row.user ? row.user : "-");
        EXPECT_EQ(eavesdrops.allowsHoldingAlt(),
                  row.expected == Mode::combinations || row.expected == Mode::all);
    }
}

TEST_F(KwinEavesdropsTest, AChangeMadeWhileRunningIsSeenAlsoWhenTheFileComesLater) {
    // No kwinrc at start: the user has never opened the page.
    KwinEavesdrops eavesdrops;
    QSignalSpy changed(&eavesdrops, &KwinEavesdrops::changed);
    EXPECT_FALSE(eavesdrops.allowsHoldingAlt());

    save(userFile(), "[Xwayland]\nXwaylandEavesdrops=Combinations\n");
    EXPECT_TRUE(waitFor([&] { return eavesdrops.allowsHoldingAlt(); }));
    // Saved again by rename: the watch on the replaced file must not be lost.
    save(userFile(), "[Xwayland]\nXwaylandEavesdrops=Modifiers\n");
    EXPECT_TRUE(waitFor([&] { return eavesdrops.mode() == Mode::modifiers; }));
    save(userFile(), "[Xwayland]\nXwaylandEavesdrops=All\n");
    EXPECT_TRUE(waitFor([&] { return eavesdrops.mode() == Mode::all; }));
    EXPECT_EQ(changed.count(), 3);
    // A save that changes another key is no change of ours.
    save(userFile(), "[Xwayland]\nXwaylandEavesdrops=All\nXwaylandCrashPolicy=Stop\n");
    waitFor([] { return false; }, 300);
    EXPECT_EQ(changed.count(), 3);
}

// Stand-ins for the desktops' settings programs on PATH, each logging how it was run.
class KeyboardPaneTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        m_path = qgetenv("PATH");
        m_desktop = qgetenv("XDG_CURRENT_DESKTOP");
        // Only the stand-ins and the shell they run on.
        qputenv("PATH", (m_bin.path() + QStringLiteral(":/usr/bin:/bin")).toLocal8Bit());
    }
    void TearDown() override {
        qputenv("PATH", m_path);
        qputenv("XDG_CURRENT_DESKTOP", m_desktop);
        TestEnvironment::TearDown();
    }
    void standIn(const QString& program) {
        const QString path = m_bin.filePath(program);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n")
                       .arg(program, m_bin.filePath(QStringLiteral("log")))
                       .toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString log() const {
        QFile file(m_bin.filePath(QStringLiteral("log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    QTemporaryDir m_bin;
    QByteArray m_path;
    QByteArray m_desktop;
};

TEST_F(KeyboardPaneTest, TheAccessibilityPaneOpensTheDesktopsKeyboardPage) {
    const struct {
        const char* desktop;
        QStringList installed;
        const char* expected; // empty: nothing runs
    } rows[] = {
        {"KDE",
         {QStringLiteral("kcmshell5"), QStringLiteral("systemsettings")},
         "kcmshell5 kcm_kwinxwayland"},
        {"KDE", {QStringLiteral("systemsettings")}, "systemsettings kcm_kwinxwayland"},
        {"ubuntu:GNOME", {QStringLiteral("gnome-control-center")}, "gnome-control-center keyboard"},
        {"GNOME", {QStringLiteral("kcmshell5")}, ""},
        {"sway", {QStringLiteral("kcmshell5"), QStringLiteral("gnome-control-center")}, ""},
    };
    for (const auto& row : rows) {
        QDir(m_bin.path()).removeRecursively();
        QDir().mkpath(m_bin.path());
        for (const QString& program : row.installed)
            standIn(program);
        qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        Permissions::openPane(QStringLiteral("Privacy_Accessibility"));
        if (*row.expected) {
            EXPECT_TRUE(waitFor([&] { return log() == QLatin1String(row.expected); }))
                << row.desktop << ": " << log().toStdString();
        } else {
            waitFor([] { return false; }, 300);
            EXPECT_EQ(log(), QString()) << row.desktop;
        }
    }
    // Another id opens nothing, wherever it is.
    QDir(m_bin.path()).removeRecursively();
    QDir().mkpath(m_bin.path());
    standIn(QStringLiteral("kcmshell5"));
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    Permissions::openPane(QStringLiteral("Privacy_ScreenCapture"));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(log(), QString());
}

} // namespace
