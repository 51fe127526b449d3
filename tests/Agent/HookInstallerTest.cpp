/*
 * Tests for the installer that merges the helper's hook groups into the agent's settings file
 * under the test home, removes them again, and appends always-allow rules to a project's local
 * settings. SetUp forces a fixed helper path and TearDown clears it, so connect, disconnect and
 * isConnected all work against that helper and the settings() file. Expected content is built from
 * ourGroup and userGroup and compared either parsed or byte for byte against dump(2). Each failure
 * case checks the error returned and that the file, its backup and nearby folders are left as they
 * were.
 */
#include "Agent/HookInstaller.h"
#include "Harness/TestEnvironment.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using HookInstaller::Event;

namespace {

// A path with no blank or metacharacter, so its shell command is the bare path, as the first
// quoting row shows.
const QString helper = QStringLiteral("/opt/corvalen/corvalen-agent-hook");

// The group the installer is expected to write: a marker key, one command hook with a timeout of
// 130, and, only when matcher is set, the pattern that limits PreToolUse to the plan and question
// tools.
Json ourGroup(const std::string& command, bool matcher = false) {
    Json group = {{"_corvalen", true},
                  {"hooks", Json::array({{{"command", command}, {"timeout", 130}, {"type", "command"}}})}};
    if (matcher)
        group["matcher"] = "ExitPlanMode|AskUserQuestion";
    return group;
}

// A group in the user's own form, without the marker, used to prove that foreign groups are left
// in place and that registeredHelper ignores them.
const Json userGroup = {{"matcher", "Bash"},
                        {"hooks", Json::array({{{"type", "command"}, {"command", "/usr/local/bin/audit"}}})}};

// Counts every entry below folder recursively, not the folder itself, so a test can show nothing
// new appeared there; a missing folder makes the iterator throw.
size_t entriesIn(const fs::path& folder) {
    size_t count = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        ++count;
    return count;
}

// Masking with 07777 drops the file-type bits, so the result compares directly with values such as
// 0600.
mode_t modeOf(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace

class HookInstallerTest : public TestEnvironment {
protected:
    // The override is set after the base SetUp and before any test body calls connect; TearDown
    // clears it before the base teardown.
    void SetUp() override {
        TestEnvironment::SetUp();
        HookInstaller::overrideHelperPath(helper);
    }
    void TearDown() override {
        HookInstaller::overrideHelperPath(std::nullopt);
        TestEnvironment::TearDown();
    }
    // All three paths derive from home(); the backup name is the settings name with a fixed
    // suffix.
    fs::path settings() const { return home() / ".claude" / "settings.json"; }
    fs::path backup() const { return home() / ".claude" / "settings.json.bak-corvalen"; }
    // Throws if the file is not JSON, so it is used only after a successful write.
    Json settingsJson() const { return Json::parse(readText(settings())); }
};

// The three kinds plus the two events installed in every case give five event keys, and only
// PreToolUse carries the matcher; with no file before, the first write leaves nothing to back up.
TEST_F(HookInstallerTest, ConnectingWithoutSettingsWritesOnlyTheHooksAndTheNextWriteKeepsABackup) {
    ASSERT_TRUE(HookInstaller::connect({Event::planAndQuestion, Event::permission, Event::finished}));
    // nlohmann::json keeps object keys sorted, so dump(2) reproduces the exact text of a file
    // written with sorted keys, two-space indent and an unescaped "/".
    const Json expected = {{"hooks",
                            {{"UserPromptSubmit", {ourGroup(helper.toStdString())}},
                             {"SessionEnd", {ourGroup(helper.toStdString())}},
                             {"PreToolUse", {ourGroup(helper.toStdString(), true)}},
                             {"PermissionRequest", {ourGroup(helper.toStdString())}},
                             {"Stop", {ourGroup(helper.toStdString())}}}}};
    EXPECT_EQ(readText(settings()), expected.dump(2) + "\n") << "pretty, sorted keys, \"/\" left alone";
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(HookInstaller::isConnected());

    // Disconnect is the second write, so it is the one that creates the backup, holding the text
    // connect produced.
    const std::string first = readText(settings());
    ASSERT_TRUE(HookInstaller::disconnect());
    EXPECT_EQ(readText(backup()), first);
    EXPECT_EQ(readText(settings()), "{}\n") << "hooks removed altogether";
    EXPECT_FALSE(HookInstaller::isConnected());

    // A third write must leave the backup as it is even though the file now differs from it.
    ASSERT_TRUE(HookInstaller::connect({}));
    EXPECT_EQ(readText(backup()), first) << "the backup is never overwritten";
}

TEST_F(HookInstallerTest, TheUsersKeysEventsAndGroupsSurviveConnectReconnectAndDisconnect) {
    const Json original = {
        {"model", "opus"},
        {"env", {{"PATH_EXTRA", "/opt/bin"}}},
        {"hooks", {{"PreToolUse", {userGroup}}, {"Notification", {userGroup}}, {"Odd", "text"}}}};
    // A compact dump, so the backup comparison below shows the backup is a byte copy of the
    // earlier file, not a re-serialisation.
    writeText(settings(), original.dump());

    ASSERT_TRUE(HookInstaller::connect({Event::planAndQuestion, Event::finished}));
    ASSERT_TRUE(HookInstaller::connect({Event::permission}));
    Json now = settingsJson();
    EXPECT_EQ(now["model"], "opus");
    // After the first connect PreToolUse held the user's group plus the installer's; the second
    // connect lacks planAndQuestion, so only the user's group remains.
    EXPECT_EQ(now["hooks"]["PreToolUse"], Json::array({userGroup})) << "reconnecting replaces, never doubles";
    EXPECT_EQ(now["hooks"]["PermissionRequest"], Json::array({ourGroup(helper.toStdString())}));
    EXPECT_FALSE(now["hooks"].contains("Stop"));
    // UserPromptSubmit is written on every connect, so a single entry shows the earlier group was
    // replaced.
    EXPECT_EQ(now["hooks"]["UserPromptSubmit"].size(), 1u);
    EXPECT_EQ(now["hooks"]["Odd"], "text") << "a value not of the agent's form is left alone";
    EXPECT_EQ(readText(backup()), original.dump()) << "the file as it was before the first write";

    // Equality with the original means events that held only the installer's groups are removed
    // entirely rather than left as empty lists.
    ASSERT_TRUE(HookInstaller::disconnect());
    EXPECT_EQ(settingsJson(), original);
}

// items() walks the object in sorted key order, which is why SessionEnd comes before
// UserPromptSubmit.
TEST_F(HookInstallerTest, WithEveryKindOffOnlyTheHousekeepingEventsAreInstalled) {
    ASSERT_TRUE(HookInstaller::connect({}));
    Json hooks = settingsJson()["hooks"];
    std::vector<std::string> events;
    for (const auto& [event, groups] : hooks.items())
        events.push_back(event);
    EXPECT_EQ(events, (std::vector<std::string>{"SessionEnd", "UserPromptSubmit"}));
}

// The last row shows that a non-list under an event the installer would add to is refused instead
// of overwritten.
TEST_F(HookInstallerTest, SettingsThatCannotBeUsedAreRefusedAndLeftUntouched) {
    struct Row {
        const char* name;
        std::string content;
        HookInstaller::Failure expected;
    };
    const std::vector<Row> rows = {
        {"not JSON", "{\"hooks\": {", HookInstaller::Failure::malformed},
        {"an array", "[1, 2]", HookInstaller::Failure::malformed},
        {"hooks not an object", R"({"hooks": ["x"]})", HookInstaller::Failure::malformed},
        {"an event we add to that is not a list", R"({"hooks": {"Stop": "x"}})",
         HookInstaller::Failure::malformed},
    };
    // Every row must fail with its expected error, keep its text byte for byte and create no
    // backup.
    for (const Row& row : rows) {
        writeText(settings(), row.content);
        const Result<void> connected = HookInstaller::connect({Event::finished});
        ASSERT_FALSE(connected) << row.name;
        EXPECT_EQ(connected.error(), HookInstaller::error(row.expected)) << row.name;
        EXPECT_EQ(readText(settings()), row.content) << row.name;
        EXPECT_FALSE(fs::exists(backup())) << row.name;
    }
    EXPECT_EQ(
        HookInstaller::error(HookInstaller::Failure::malformed).sentence,
        "~/.claude/settings.json is not valid JSON. Corvalen changed nothing — fix the file in an editor, "
        "then connect again.");

    // Disconnect refuses unparseable settings too, and isConnected reads such a file as not
    // connected instead of failing.
    writeText(settings(), "{\"hooks\": {");
    EXPECT_FALSE(HookInstaller::disconnect());
    EXPECT_FALSE(HookInstaller::isConnected());

    // A folder in place of the file makes the read itself fail, which gives a different sentence
    // from the malformed one.
    fs::remove(settings());
    fs::create_directories(settings());
    const Result<void> unreadable = HookInstaller::connect({});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().sentence, "Could not read ~/.claude/settings.json.");
}

// Without the override the installer finds no helper, and connect must fail with noHelper before
// creating even the settings folder.
TEST_F(HookInstallerTest, MissingHelperIsReportedBeforeAnyFileIsTouched) {
    HookInstaller::overrideHelperPath(std::nullopt); // beside the test program there is none
    const Result<void> connected = HookInstaller::connect({Event::finished});
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), HookInstaller::error(HookInstaller::Failure::noHelper));
    EXPECT_FALSE(fs::exists(home() / ".claude"));
}

TEST_F(HookInstallerTest, ConnectionNeedsExactlyOneRegisteredHelperAndItMustBeOurs) {
    // Puts the given groups under Stop only.
    const auto settingsWith = [](std::vector<Json> groups) { return Json{{"hooks", {{"Stop", groups}}}}; };
    // Two marked groups naming the same command count as one helper.
    EXPECT_EQ(HookInstaller::registeredHelper(settingsWith({ourGroup("/a/hook"), ourGroup("/a/hook")})),
              QStringLiteral("/a/hook"));
    // Two different commands leave no single helper.
    EXPECT_EQ(HookInstaller::registeredHelper(settingsWith({ourGroup("/a/hook"), ourGroup("/b/hook")})),
              std::nullopt);
    EXPECT_EQ(HookInstaller::registeredHelper(settingsWith({userGroup})), std::nullopt);
    // A command with shell syntax after the path does not read back as one word, so it registers
    // nothing.
    EXPECT_EQ(HookInstaller::registeredHelper(settingsWith({ourGroup("/a/hook; rm -rf ~")})), std::nullopt);

    // The group is well formed but names a path other than the helper set in SetUp, so isConnected
    // reports false.
    writeText(settings(), settingsWith({ourGroup("/moved/corvalen-agent-hook")}).dump());
    EXPECT_FALSE(HookInstaller::isConnected()) << "an application moved elsewhere reads as not connected";
}

// The agent runs the command through a shell, so a path with a blank or a metacharacter must be
// quoted, and read back the same way.
TEST_F(HookInstallerTest, HelperPathsAreQuotedForTheShellAndReadBack) {
    struct Row {
        const char* path;
        const char* command;
    };
    // Paths needing quotes are wrapped in single quotes; an embedded single quote becomes close,
    // escaped quote, reopen ('\''), while $ and ; stay literal inside the quotes, and non-ASCII
    // letters also lead to quoting.
    const std::vector<Row> rows = {
        {"/opt/corvalen/corvalen-agent-hook", "/opt/corvalen/corvalen-agent-hook"},
        {"/home/ann/My Apps/corvalen-agent-hook", "'/home/ann/My Apps/corvalen-agent-hook'"},
        {"/home/ann/it's $HOME;x/hook", "'/home/ann/it'\\''s $HOME;x/hook'"},
        {"/opt/Café/hook", "'/opt/Café/hook'"},
    };
    // Each path is checked both ways, command from path and path from command, and a connect with
    // that helper must then read as connected.
    for (const Row& row : rows) {
        const QString path = QString::fromUtf8(row.path);
        EXPECT_EQ(HookInstaller::shellCommand(path), QString::fromUtf8(row.command)) << row.path;
        EXPECT_EQ(HookInstaller::shellWord(QString::fromUtf8(row.command)), path) << row.path;
        HookInstaller::overrideHelperPath(path);
        ASSERT_TRUE(HookInstaller::connect({Event::finished}));
        EXPECT_TRUE(HookInstaller::isConnected()) << row.path;
    }
    // Anything beyond one plain word is rejected: a second argument, command substitution, a
    // separator, an unclosed quote, a glob, or a variable inside double quotes.
    for (const char* command :
         {"/a/hook --flag", "/a/$(id)", "/a/hook;x", "'/a/unterminated", "/a/*", "\"/a/$X\""})
        EXPECT_EQ(HookInstaller::shellWord(QString::fromUtf8(command)), std::nullopt) << command;
    // Double quotes with a backslash-escaped quote, and a backslash-escaped blank outside quotes,
    // both read back to the plain path.
    EXPECT_EQ(HookInstaller::shellWord(QStringLiteral("\"/a b/c\\\"d\"")), QStringLiteral("/a b/c\"d"));
    EXPECT_EQ(HookInstaller::shellWord(QStringLiteral("/a\\ b/c")), QStringLiteral("/a b/c"));
}

// Dotfile managers keep ~/.claude/settings.json as a link into a repository.
TEST_F(HookInstallerTest, ALinkedSettingsFileIsWrittenThroughAndKeepsItsMode) {
    // The real file lives outside the settings folder with mode 0600, and settings() is a symbolic
    // link to it.
    const fs::path target = home() / "dotfiles" / "claude.json";
    writeText(target, R"({"model": "opus"})");
    ::chmod(target.c_str(), 0600);
    fs::create_directories(settings().parent_path());
    fs::create_symlink(target, settings());

    // The link must stay a link, the hooks must land in its target, the target must keep 0600, and
    // the backup must copy the target's earlier text with the same mode.
    ASSERT_TRUE(HookInstaller::connect({Event::finished}));
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(Json::parse(readText(target))["model"], "opus");
    EXPECT_TRUE(Json::parse(readText(target))["hooks"].contains("Stop"));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(readText(backup()), R"({"model": "opus"})");
    EXPECT_EQ(modeOf(backup()), 0600u) << "the backup is no more readable than the original";
}

TEST_F(HookInstallerTest, AlwaysRulesAreAddedOnceAndNeverOverAFileThatCannotBeKept) {
    const fs::path project = home() / "project";
    fs::create_directories(project);
    const QString folder = QString::fromStdString(project.string());
    const fs::path local = project / ".claude" / "settings.local.json";

    // The first call creates the local settings file with the rule as the only entry of
    // permissions.allow.
    ASSERT_TRUE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder));
    EXPECT_EQ(Json::parse(readText(local)), (Json{{"permissions", {{"allow", {"Bash(make)"}}}}}));
    // A rule already present is skipped, and a new one goes after the existing entries.
    ASSERT_TRUE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder));
    ASSERT_TRUE(HookInstaller::appendAlwaysRule(QStringLiteral("Edit(//tmp/a.txt)"), folder));
    EXPECT_EQ(Json::parse(readText(local))["permissions"]["allow"],
              (Json{"Bash(make)", "Edit(//tmp/a.txt)"}));
    EXPECT_NE(readText(local).find("Edit(//tmp/a.txt)"), std::string::npos) << "\"/\" is not escaped";

    // Other keys, other permission lists and the order of existing allow entries must survive the
    // append.
    writeText(local, R"j({"permissions": {"deny": ["Bash(rm)"], "allow": ["Read"]}, "env": {"A": "1"}})j");
    ASSERT_TRUE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder));
    EXPECT_EQ(Json::parse(readText(local)),
              (Json{{"permissions", {{"deny", {"Bash(rm)"}}, {"allow", {"Read", "Bash(make)"}}}},
                    {"env", {{"A", "1"}}}}));

    // The last one froze the main thread while it was written back indented at every level.
    for (const std::string& kept : {std::string("{not json"), std::string(R"({"permissions": []})"),
                                    std::string(R"({"permissions": {"allow": "Read"}})"),
                                    R"({"permissions": {"allow": []}, "x": )" + std::string(100'000, '[') +
                                        std::string(100'000, ']') + "}"}) {
        // Each kept text, whether unparseable, permissions not an object, allow not a list, or
        // deeply nested, must be refused and left byte for byte.
        writeText(local, kept);
        EXPECT_FALSE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder))
            << kept.substr(0, 60);
        EXPECT_EQ(readText(local), kept);
    }
    // A folder in place of the file must be refused and left standing.
    fs::remove(local);
    fs::create_directories(local);
    EXPECT_FALSE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder)) << "unreadable";
    EXPECT_TRUE(fs::is_directory(local));

    fs::remove(local);
    // A FIFO in place of the file would block a reader until some writer opened it, so the call
    // must return false instead.
    ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0);
    EXPECT_FALSE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), folder))
        << "a pipe is refused, not waited on";
    fs::remove(local);

    // An empty folder makes the call succeed without writing anything.
    EXPECT_TRUE(HookInstaller::appendAlwaysRule(QStringLiteral("Bash(make)"), QString()))
        << "no folder: nothing";
}

// A project may ship ".claude" or its settings file as a link to anywhere, the user's own agent
// settings included; a rule written through it would leave the project (or become global).
TEST_F(HookInstallerTest, AnAlwaysRuleIsNeverWrittenThroughALinkOutOfTheProject) {
    const std::string global = R"({"model": "opus"})";
    const fs::path outside = home() / "outside";
    struct Row {
        const char* name;
        fs::path linkTarget; // what the link names
        bool linksFolder;    // ".claude" itself is the link, else the settings file
    };
    const Row rows[] = {
        {"the file links to the user's own agent settings", settings(), false},
        {"the file links to a file not there yet", outside / "new.json", false},
        {".claude links to a folder outside", outside, true},
        {".claude links to a folder not there yet", outside / "new", true},
    };
    // Each row rebuilds the project and outside folders, writes the same text into the user's
    // settings and beside the link's target, then replaces either the project's settings folder or
    // its settings file with a link.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path project = home() / "project";
        fs::remove_all(project);
        fs::remove_all(outside);
        writeText(settings(), global);
        writeText(outside / "settings.local.json", global);
        fs::create_directories(project / ".claude");
        const fs::path link =
            row.linksFolder ? project / ".claude" : project / ".claude" / "settings.local.json";
        // create_directories made the settings folder a real, empty folder; it is removed so the
        // link can take its name.
        if (row.linksFolder)
            fs::remove(link);
        fs::create_symlink(row.linkTarget, link);

        const Result<void> written = HookInstaller::appendAlwaysRule(
            QStringLiteral("Bash(make)"), QString::fromStdString(project.string()));
        ASSERT_FALSE(written);
        // The error names the link itself, not its target.
        EXPECT_EQ(written.error().sentence,
                  link.string() + " is a symbolic link, so Corvalen wrote no rule: always-allow "
                                  "rules are only written inside the project.");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(readText(settings()), global);
        EXPECT_EQ(readText(outside / "settings.local.json"), global);
        // Only the one file written before the call remains, so in the folder rows the missing
        // target folder was never created.
        EXPECT_EQ(entriesIn(outside), 1u) << "nothing created beside the link's target";
        // The user's settings folder holds only its settings file, with no backup or temporary
        // file beside it.
        EXPECT_EQ(entriesIn(settings().parent_path()), 1u) << "nothing created beside the user's settings";
    }
}

// Without the one-time backup the user could not go back, so a backup that cannot be written means
// no change at all.
TEST_F(HookInstallerTest, WhenTheBackupCannotBeWrittenTheSettingsStayUnchanged) {
    const std::string original = R"({"model": "opus"})";
    // The home folder a row points HOME at, and the file holding the settings the installer reads.
    struct Prepared {
        fs::path homeFolder;
        fs::path file;
    };
    struct Row {
        const char* name;
        std::function<Prepared()> prepare;
    };
    std::vector<Row> rows = {
        // Rewriting the settings uses a temporary name 10 characters longer than the file's;
        // the backup's is 23 longer and passes the system's path limit.
        {"a home folder too deep for the backup's name",
         [&] {
             const fs::path deepHome = deepFolder(home() / "deep", "/.claude/settings.json", 4080);
             return Prepared{deepHome, deepHome / ".claude" / "settings.json"};
         }},
    };
    // The read-only row is added only for other users.
    if (::geteuid() != 0) // root writes into any folder
        rows.push_back({"a read-only ~/.claude whose settings file links elsewhere", [&] {
                            const fs::path target = home() / "dotfiles" / "claude-settings.json";
                            writeText(target, original);
                            fs::create_directories(settings().parent_path());
                            fs::create_symlink(target, settings());
                            // Read and search only on the settings folder: the linked target stays
                            // writable, but no backup can be created beside the link.
                            fs::permissions(settings().parent_path(),
                                            fs::perms::owner_read | fs::perms::owner_exec);
                            return Prepared{home(), target};
                        }});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // prepare runs after SCOPED_TRACE, so a failure inside it carries the row's name.
        const auto [homeFolder, file] = row.prepare();
        // The installer resolves the settings folder through HOME, so it is pointed at the row's
        // home and restored after the loop.
        setenv("HOME", homeFolder.c_str(), 1);
        // Rewritten so each row starts from the same text whatever prepare left there.
        writeText(file, original);
        const Result<void> connected = HookInstaller::connect({Event::finished});
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().sentence,
                  "Could not keep a backup of ~/.claude/settings.json, so Corvalen changed nothing.");
        EXPECT_EQ(readText(file), original);
        EXPECT_FALSE(HookInstaller::isConnected());
        EXPECT_FALSE(fs::exists(homeFolder / ".claude" / "settings.json.bak-corvalen"));
    }
    // Restoring HOME and owner permissions lets the environment remove the home folder; the error
    // is ignored because the folder may not exist when the read-only row was skipped.
    setenv("HOME", home().c_str(), 1);
    std::error_code ignored;
    fs::permissions(settings().parent_path(), fs::perms::owner_all, ignored);
}
