#include "Platform/LoginItem.h"

#include "Harness/TestEnvironment.h"

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class LoginItemTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // A system folder of our own, so the machine's /etc/xdg never answers.
        systemFolder = home() / "system-xdg";
        fs::create_directories(systemFolder / "autostart");
        setenv("XDG_CONFIG_DIRS", systemFolder.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_DIRS");
        TestEnvironment::TearDown();
    }
    fs::path userEntry() const { return configHome() / "autostart" / LoginItem::fileName; }
    fs::path systemEntry() const { return systemFolder / "autostart" / LoginItem::fileName; }

    fs::path systemFolder;
};

TEST_F(LoginItemTest, EntryQuotesAnAwkwardPathByTheDesktopEntryRules) {
    // A space, '$', '"', a backtick, '%' and a backslash: each escaped for the Exec argument,
    // then every backslash doubled for the string value, then '%' doubled for field codes.
    const QString program = QStringLiteral(R"(/opt/My App/$HOME"x"`y`50%\z/corvalen)");
    const QByteArray expected = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Corvalen\n"
                                R"(Exec="/opt/My App/\\$HOME\\"x\\"\\`y\\`50%%\\\\z/corvalen" --login-item)"
                                "\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n";
    EXPECT_EQ(LoginItem::entry(program), expected);

    ASSERT_TRUE(LoginItem::setEnabled(true, program).ok());
    EXPECT_EQ(readText(userEntry()), expected.toStdString());
    EXPECT_TRUE(LoginItem::isEnabled());

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {QString::fromStdString(userEntry().string())});
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
}

TEST_F(LoginItemTest, TheDesktopStartsTheProgramWithOnlyTheLoginFlag) {
    // GLib refuses '%' in a path it launches, so this path has every other awkward character.
    const fs::path folder = home() / R"(bin dir $x "q" `b`)";
    fs::create_directories(folder);
    const fs::path record = home() / "arguments.txt";
    const fs::path script = folder / "corvalen";
    writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);

    ASSERT_TRUE(LoginItem::setEnabled(true, QString::fromStdString(script.string())).ok());
    QProcess gio;
    gio.start(QStringLiteral("gio"),
              {QStringLiteral("launch"), QString::fromStdString(userEntry().string())});
    ASSERT_TRUE(gio.waitForFinished(10000));
    ASSERT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
    ASSERT_TRUE(waitFor([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    EXPECT_EQ(readText(record), "1\n--login-item\n");
}

TEST_F(LoginItemTest, EnabledFollowsTheFirstEntryOfOurName) {
    const std::string ours = LoginItem::entry(QStringLiteral("/usr/bin/corvalen")).toStdString();
    struct Row {
        const char* name;
        std::optional<std::string> user;   // none: no user entry
        std::optional<std::string> system; // none: no system entry
        bool enabled;
    };
    const Row rows[] = {
        {"no entry anywhere", std::nullopt, std::nullopt, false},
        {"ours", ours, std::nullopt, true},
        {"ours hidden", ours + "Hidden=true\n", std::nullopt, false},
        {"ours disabled by the desktop's switch",
         "[Desktop Entry]\nType=Application\nName=Corvalen\nExec=corvalen\nX-GNOME-Autostart-enabled=false\n",
         std::nullopt, false},
        {"a key of another group does not count", ours + "[Desktop Action x]\nHidden=true\n", std::nullopt,
         true},
        {"a system entry alone", std::nullopt, ours, true},
        {"the user's hidden entry wins over the system's", ours + "Hidden=true\n", ours, false},
        {"the user's entry wins over a hidden system one", ours, ours + "Hidden=true\n", true},
    };
    for (const Row& row : rows) {
        fs::remove(userEntry());
        fs::remove(systemEntry());
        if (row.user)
            writeText(userEntry(), *row.user);
        if (row.system)
            writeText(systemEntry(), *row.system);
        EXPECT_EQ(LoginItem::isEnabled(), row.enabled) << row.name;
    }
}

TEST_F(LoginItemTest, OffRemovesOursOrHidesTheSystemEntry) {
    ASSERT_TRUE(LoginItem::setEnabled(true, QStringLiteral("/usr/bin/corvalen")).ok());
    ASSERT_TRUE(LoginItem::setEnabled(false, QStringLiteral("/usr/bin/corvalen")).ok());
    EXPECT_FALSE(fs::exists(userEntry()));
    EXPECT_FALSE(LoginItem::isEnabled());

    // A package's entry still starts us: off writes ours over it with Hidden=true.
    writeText(systemEntry(), LoginItem::entry(QStringLiteral("/usr/bin/corvalen")).toStdString());
    ASSERT_TRUE(LoginItem::isEnabled());
    ASSERT_TRUE(LoginItem::setEnabled(false, QStringLiteral("/usr/bin/corvalen")).ok());
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_NE(readText(userEntry()).find("Hidden=true\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(systemEntry())) << "the system's file is not ours to touch";

    // On again replaces the hiding entry.
    ASSERT_TRUE(LoginItem::setEnabled(true, QStringLiteral("/usr/bin/corvalen")).ok());
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_EQ(readText(userEntry()).find("Hidden"), std::string::npos);
}

TEST_F(LoginItemTest, AFolderThatCannotBeMadeFailsAndChangesNothing) {
    // A file where the autostart folder belongs: no writer can make the folder, root included.
    fs::create_directories(configHome());
    writeText(configHome() / "autostart", "not a folder");
    const Result<void> written = LoginItem::setEnabled(true, QStringLiteral("/usr/bin/corvalen"));
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().sentence.find("Launch at login"), std::string::npos);
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_EQ(readText(configHome() / "autostart"), "not a folder");
}

} // namespace
