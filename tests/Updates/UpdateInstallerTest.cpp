/*
 * Tests UpdateInstaller against the fake web service. The cases are refusals before any download,
 * refusals after downloading, a second install while busy, quitting mid-download, versions turned
 * into file names, and end-to-end runs of the harness process with the swap script. Each test
 * starts with a version 1.0 release folder in home/Apps, a canary file beside it, an empty
 * temporary root and a signed 2.0 being served. "Nothing changed" means three things: the snapshot
 * of Apps in `before` still holds, the temporary root is empty, and there were no quits. The setup
 * records quits and browser openings instead of performing them.
 */
#include "Updates/UpdateInstaller.h"
#include "Harness/FakeService.h"
#include "Harness/TestEnvironment.h"
#include "Support/AppLinks.h"
#include "Support/WebService.h"
#include "Updates/UpdateFixtures.h"

#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace UpdateFixtures;
using namespace std::chrono_literals;
using Kind = UpdateInstaller::Phase::Kind;

namespace {

// The installer's failure sentences, compared exactly.
constexpr char notSigned[] = "The download isn’t signed.";
constexpr char notOurs[] = "The download isn’t signed by Corvalen.";
constexpr char holdsFiles[] = "The download holds files Corvalen won’t install.";
constexpr char notArchive[] = "The download couldn’t be opened as an archive.";
constexpr char packaged[] = "Corvalen was installed by your package manager. Update it there.";

// These sentences are expected in the rows where the installer also opens the download page.
std::string elsewhere() {
    return "Corvalen can’t replace itself where it is installed. Download the update from 127.0.0.1 instead.";
}
std::string downloadFailed() {
    return "The download didn’t finish. Check your connection, or grab it from 127.0.0.1.";
}

// A release folder of version 1.0 in a folder of its own, a server holding a signed 2.0, and an
// installer set up for them with a test key. The canary stands beside the folder.
class UpdateInstallerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(service().isRunning());
        service().reset();
        // A fresh test key is made for each test. The installer trusts it through setup().
        key = SigningKey::make(home(), "release");
        apps = home() / "Apps";
        app = apps / "Corvalen";
        std::filesystem::create_directories(apps);
        makeReleaseFolder(app, "1.0");
        writeText(apps / "canary", "untouched\n");
        temporary = home() / "tmp";
        std::filesystem::create_directories(temporary);
        // By default the download is the good release, as 2.0, signed with the test key.
        serve("good", "2.0");
    }
    void TearDown() override {
        // Write permission goes back on both folders after the read-only rows. Without it,
        // removing the entries inside them during the base teardown would fail.
        WebService::setTimeoutsForTesting(std::nullopt);
        qunsetenv("APPIMAGE");
        for (const std::filesystem::path& folder : {apps, app})
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        TestEnvironment::TearDown();
    }

    // The server's tarball: a release_tarball.py case for the version, signed by `signer`.
    void serve(const std::string& kind, const std::string& version, const SigningKey* signer = nullptr) {
        // The tarball goes where the service serves /download. Signing writes "download.minisig"
        // beside it, with a trusted comment that names the file.
        const std::filesystem::path tarball = files() / "download";
        std::filesystem::remove(tarball);
        // Hostile entries aim at Apps, so the treeOf(apps) snapshots catch anything written
        // outside the release folder.
        ASSERT_TRUE(makeTarball(kind, tarball, version, apps));
        ASSERT_TRUE(sign(signer ? *signer : key, tarball, "timestamp:1 file:download"));
    }

    // The download sends a few bytes, then nothing for longer than a shortened time-out.
    void stall() {
        // Only the download time-out is cut to 800 ms. The route sends 16 bytes and then waits 5
        // seconds, so the time-out ends the download first.
        WebService::Timeouts shortened;
        shortened.download = std::chrono::milliseconds(800);
        WebService::setTimeoutsForTesting(shortened);
        service().setRoute("/download", {{"stallAfter", {{"bytes", 16}, {"seconds", 5}}}});
    }

    UpdateInstaller::Setup setup(const QString& kind = QStringLiteral("release")) {
        UpdateInstaller::Setup s;
        s.app = app;
        s.installKind = kind;
        s.publicKey = QString::fromStdString(key.publicKeyText());
        s.temporaryRoot = temporary;
        s.quit = [this] { ++quits; };
        s.openInBrowser = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
        return s;
    }

    // Runs an installation to its end and returns the phase it stopped in.
    UpdateInstaller::Phase runInstall(const UpdateInstaller::Setup& s,
                                      const QString& version = QStringLiteral("2.0")) {
        // The installer lives only for this call. The call waits up to 20 seconds for the phase to
        // stop being busy and returns a copy of it.
        UpdateInstaller installer(s);
        installer.install(version);
        EXPECT_TRUE(waitFor([&] { return !installer.phase().isBusy(); }, 20'000));
        return installer.phase();
    }

    // What every refusal must leave as it was: the folder, its neighbours, the temporary root.
    void expectNothingChanged(const std::string& what) {
        EXPECT_EQ(treeOf(apps), before) << what;
        EXPECT_TRUE(std::filesystem::is_empty(temporary)) << what;
        EXPECT_EQ(quits, 0) << what;
    }

    static FakeService& service() { return FakeService::shared(); }
    static std::filesystem::path files() { return service().root() / "files"; }
    // A request without a "path" field is listed as an empty string.
    static std::vector<std::string> requestedPaths() {
        std::vector<std::string> paths;
        for (const nlohmann::json& request : service().requests())
            paths.push_back(request.value("path", ""));
        return paths;
    }

    SigningKey key;
    std::filesystem::path apps, app, temporary;
    std::map<std::string, std::string> before;
    int quits = 0;
    std::vector<std::string> opened;
};

TEST_F(UpdateInstallerTest, onlyAWritableReleaseFolderReplacesItself) {
    struct Row {
        const char* name;
        QString kind;
        std::function<void()> arrange;
        std::string sentence;
        bool opensDownload;
    };
    // Removes the write bits for owner, group and others from the folder when the returned closure
    // runs.
    const auto readOnly = [](const std::filesystem::path& folder) {
        return [folder] {
            std::filesystem::permissions(folder,
                                         std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::remove);
        };
    };
    const std::vector<Row> rows{
        {"package, even as root", QStringLiteral("package"), [] {}, packaged, false},
        {"development build", QStringLiteral("development"), [] {}, elsewhere(), true},
        {"AppImage", QStringLiteral("release"), [] { qputenv("APPIMAGE", "/x/Corvalen.AppImage"); },
         elsewhere(), true},
        {"no release.json", QStringLiteral("release"),
         [this] { std::filesystem::remove(app / "release.json"); }, elsewhere(), true},
        {"read-only parent", QStringLiteral("release"), readOnly(apps), elsewhere(), true},
        {"read-only folder", QStringLiteral("release"), readOnly(app), elsewhere(), true},
    };
    for (const Row& row : rows) {
        // The row's change is applied before the snapshot, so the comparison checks only what the
        // installer did.
        row.arrange();
        before = treeOf(apps);
        opened.clear();
        const UpdateInstaller::Phase phase = runInstall(setup(row.kind));
        EXPECT_EQ(phase, UpdateInstaller::Phase::failed(QString::fromStdString(row.sentence))) << row.name;
        EXPECT_EQ(opened, row.opensDownload
                              ? std::vector<std::string>{AppLinks::download().toString().toStdString()}
                              : std::vector<std::string>{})
            << row.name;
        expectNothingChanged(row.name);
        // The environment, permissions and release.json are restored after each row, so the next
        // row starts from a writable release folder.
        qunsetenv("APPIMAGE");
        for (const std::filesystem::path& folder : {apps, app})
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        // Only the row that deletes release.json changes it, and this rewrites it as a 1.0
        // release.
        if (!std::filesystem::exists(app / "release.json"))
            writeText(app / "release.json", R"({"version": "1.0", "build": "7", "kind": "release"})");
    }
    // Every row is refused before a single request reaches the service.
    EXPECT_TRUE(requestedPaths().empty()) << "a refused install downloads nothing";
}

// Everything that goes wrong after the folder was found replaceable ends in one sentence, leaves
// the folder, its neighbours and the temporary folder as they were, and never quits.
TEST_F(UpdateInstallerTest, refusalsLeaveTheFolderAndItsNeighboursAsTheyWere) {
    const SigningKey foreign = SigningKey::make(home(), "foreign");
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
    };
    const std::filesystem::path tarball = files() / "download";
    const std::filesystem::path signature = files() / "download.minisig";
    const std::vector<Row> rows{
        {"signature of another file",
         [&] {
             writeText(home() / "other", "other");
             // A valid signature by the right key, but for a different file, placed where the
             // download's signature is expected.
             sign(key, home() / "other", "x", false, signature);
         },
         notOurs},
        {"foreign key", [&] { serve("good", "2.0", &foreign); }, notOurs},
        {"missing signature", [&] { std::filesystem::remove(signature); }, downloadFailed()},
        {"unsigned html signature", [&] { writeText(signature, "<html>hi</html>"); }, notSigned},
        {"edited trusted comment",
         [&] {
             std::string text = readText(signature);
             // "file:download" is 13 characters. Changing one letter of the trusted comment must
             // make the signature fail even though the file itself is unchanged.
             text.replace(text.find("file:download"), 13, "file:dOwnload");
             writeText(signature, text);
         },
         notOurs},
        {"wrong version", [&] { serve("good", "2.1"); }, "The download is 2.1, not the announced 2.0."},
        {"no release.json inside", [&] { serve("no-manifest", "2.0"); },
         "The download has no version number."},
        {"../x", [&] { serve("dotdot", "2.0"); }, holdsFiles},
        {"/abs", [&] { serve("absolute", "2.0"); }, holdsFiles},
        {"symlink out and a file through it", [&] { serve("symlink", "2.0"); }, holdsFiles},
        {"hard link", [&] { serve("hardlink", "2.0"); }, holdsFiles},
        {"device", [&] { serve("device", "2.0"); }, holdsFiles},
        {"setuid", [&] { serve("setuid", "2.0"); }, holdsFiles},
        {"bomb", [&] { serve("bomb", "2.0"); }, holdsFiles},
        {"not an archive", [&] { serve("not-an-archive", "2.0"); }, notArchive},
        {"404",
         [&] {
             service().setRoute("/download", {{"status", 404}});
         },
         downloadFailed()},
        {"500",
         [&] {
             service().setRoute("/download", {{"status", 500}});
         },
         downloadFailed()},
        {"stall", [&] { stall(); }, downloadFailed()},
    };
    for (const Row& row : rows) {
        // Every row starts from the good signed 2.0 download, and the row's change then replaces a
        // part of it.
        service().reset();
        serve("good", "2.0");
        row.arrange();
        before = treeOf(apps);
        clearAppLog();
        const UpdateInstaller::Phase phase = runInstall(setup());
        EXPECT_EQ(phase, UpdateInstaller::Phase::failed(QString::fromStdString(row.sentence))) << row.name;
        expectNothingChanged(row.name);
        EXPECT_TRUE(opened.empty()) << row.name;
        const std::string log = appLog();
        // The log must name the refusal with its sentence, or, for transfer failures, the download
        // failure.
        const bool logged = log.find("update 2.0 refused: " + row.sentence) != std::string::npos ||
                            log.find("update 2.0 download failed: ") != std::string::npos;
        EXPECT_TRUE(logged) << row.name << "\n" << log;
    }
}

TEST_F(UpdateInstallerTest, aSecondInstallWhileBusyIsIgnoredAndAFailureCanBeRetried) {
    // The stall keeps the first install busy long enough for the second call to arrive.
    stall();
    UpdateInstaller installer(setup());
    std::vector<Kind> seen;
    QObject::connect(&installer, &UpdateInstaller::phaseChanged,
                     [&] { seen.push_back(installer.phase().kind); });
    installer.install(QStringLiteral("2.0"));
    // Called while busy, this has no effect: the version stays 2.0, only one request is made, and
    // the phases are just downloading then failed.
    installer.install(QStringLiteral("3.0"));
    EXPECT_EQ(installer.version(), QStringLiteral("2.0"));
    ASSERT_TRUE(waitFor([&] { return installer.phase().kind == Kind::failed; }, 10'000));
    EXPECT_EQ(seen, (std::vector<Kind>{Kind::downloading, Kind::failed}));
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/download"});

    service().reset();
    serve("good", "2.1");
    // After a failure, install is accepted again. The 2.1 download announced as 3.0 then fails the
    // version check, which shows the new version was taken.
    installer.install(QStringLiteral("3.0"));
    EXPECT_EQ(installer.version(), QStringLiteral("3.0"));
    ASSERT_TRUE(waitFor([&] { return !installer.phase().isBusy(); }, 10'000));
    EXPECT_EQ(installer.phase().failure, QStringLiteral("The download is 2.1, not the announced 3.0."));
}

// Quitting mid-download is no failed update: the window is not told of one, the log names none,
// and the private folder goes with the partial file.
TEST_F(UpdateInstallerTest, aDownloadEndedByQuittingIsNoFailureAndLeavesNothingBehind) {
    // Both the time-outs and the stall are long, so only ending the requests stops this download.
    WebService::setTimeoutsForTesting(WebService::Timeouts{30s, 30s, 30s});
    service().setRoute("/download", {{"stallAfter", {{"bytes", 16}, {"seconds", 20}}}});
    clearAppLog();
    UpdateInstaller installer(setup());
    std::vector<Kind> seen;
    QObject::connect(&installer, &UpdateInstaller::phaseChanged,
                     [&] { seen.push_back(installer.phase().kind); });
    installer.install(QStringLiteral("2.0"));
    ASSERT_TRUE(waitFor([] { return !service().requests().empty(); }, 10'000));
    // A non-empty temporary root shows that the private folder exists before the quit.
    ASSERT_FALSE(std::filesystem::is_empty(temporary));

    // The one request in flight is ended. The phase goes back to idle rather than to failed, and
    // the private folder is removed.
    EXPECT_EQ(WebService::endRequestsInFlight(), 1);
    EXPECT_EQ(seen, (std::vector<Kind>{Kind::downloading, Kind::idle}));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    EXPECT_EQ(appLog().find("download failed"), std::string::npos) << appLog();
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/download"});
    EXPECT_EQ(quits, 0);
}

// fileNameVersion turns each character other than a letter, digit or dot into "_" and cuts the
// result to 64 characters. For example, "2.0 beta+ü" becomes "2.0_beta__", with one "_" each for
// the blank, "+" and "ü". ".." stays as it is.
TEST_F(UpdateInstallerTest, theFeedsVersionNeverNamesAnotherPath) {
    struct Row {
        QString version;
        QString inFileName;
    };
    for (const Row& row : {Row{QStringLiteral("2.0"), QStringLiteral("2.0")},
                           Row{QStringLiteral("9.0/../../x"), QStringLiteral("9.0_.._.._x")},
                           Row{QStringLiteral(".."), QStringLiteral("..")},
                           Row{QStringLiteral("2.0 beta+ü"), QStringLiteral("2.0_beta__")},
                           Row{QString(100, QLatin1Char('7')), QString(64, QLatin1Char('7'))}})
        EXPECT_EQ(UpdateInstaller::fileNameVersion(row.version), row.inFileName) << row.version.toStdString();

    // The version with a "/" still downloads into the private folder; the text keeps it as given.
    const UpdateInstaller::Phase phase = runInstall(setup(), QStringLiteral("2.0/../../escape"));
    // The failure sentence quotes the version as given, while the file name used the cleaned form.
    // Nothing was written at home/escape.
    EXPECT_EQ(phase.failure, QStringLiteral("The download is 2.0, not the announced 2.0/../../escape."));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    EXPECT_FALSE(std::filesystem::exists(home() / "escape"));
}

// ---------------------------------------------------------------------------------------------
// End to end: the installer runs in a process of its own, hands over to the swap script and
// quits; the script puts the new folder in place and starts its bin/corvalen, which reports its
// version into a file.
// ---------------------------------------------------------------------------------------------

class UpdateEndToEndTest : public UpdateInstallerTest {
protected:
    // The base SetUp already built home/Apps. The tests here switch to a second folder whose path
    // needs quoting.
    void SetUp() override {
        UpdateInstallerTest::SetUp();
        // A blank and a quote in the path: every expansion of the script must be quoted.
        apps = home() / "My Apps 'quoted'";
        app = apps / "Corvalen";
        std::filesystem::create_directories(apps);
        makeReleaseFolder(app, "1.0");
        writeText(apps / "canary", "untouched\n");
        report = home() / "started.txt";
        reference = home() / "reference";
        std::filesystem::create_directories(reference);
        // The served tarball is unpacked into "reference" so the swapped-in folder can be compared
        // with it file by file.
        runProgram(QStringLiteral("tar"),
                   {QStringLiteral("-xJf"), QString::fromStdString((files() / "download").string()),
                    QStringLiteral("-C"), QString::fromStdString(reference.string())});
    }

    // A folder of stand-ins put first on the script's PATH, to make one of its steps fail.
    void shim(const std::string& name, const std::string& body) {
        const std::filesystem::path folder = home() / "shims";
        std::filesystem::create_directories(folder);
        writeText(folder / name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
        shims = folder;
    }

    // Runs the harness to its end and waits for a started program's report; returns that report.
    std::string runHarness(int expectedExit = 0) {
        QProcess harness;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORVALEN_TEST_REPORT"), QString::fromStdString(report.string()));
        if (!shims.empty())
            environment.insert(QStringLiteral("PATH"), QString::fromStdString(shims.string()) +
                                                           QLatin1Char(':') +
                                                           environment.value(QStringLiteral("PATH")));
        harness.setProcessEnvironment(environment);
        harness.setProgram(QStringLiteral(CORVALEN_UPDATE_HARNESS));
        harness.setArguments({QString::fromStdString(app.string()),
                              QString::fromStdString(key.publicFile.string()), QStringLiteral("2.0"),
                              QString::fromStdString(temporary.string())});
        harness.setProcessChannelMode(QProcess::ForwardedChannels);
        harness.start();
        EXPECT_TRUE(harness.waitForFinished(30'000));
        EXPECT_EQ(harness.exitCode(), expectedExit);
        // The started program's shell creates the report before it writes the line: wait for the line.
        EXPECT_TRUE(waitFor(
            [&] {
                // The started program runs after the harness has exited, so this waits for a full
                // report line and for the temporary root to be cleared.
                return std::filesystem::exists(report) && readText(report).ends_with('\n') &&
                       std::filesystem::is_empty(temporary);
            },
            15'000));
        // An empty string means no program reported a start.
        return std::filesystem::exists(report) ? readText(report) : std::string();
    }

    // Nothing but the folder and the canary beside it: no NEW or OLD folder, no temporary files.
    void expectNothingLeft() {
        // Names are sorted because directory order is not defined.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(apps))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Corvalen", "canary"}));
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }

    std::filesystem::path report, reference, shims;
};

TEST_F(UpdateEndToEndTest, replacesTheFolderAndStartsTheNewVersion) {
    EXPECT_EQ(runHarness(), "2.0\n");
    // The swapped-in folder must equal the reference in every path, mode and content.
    EXPECT_EQ(treeOf(app), treeOf(reference / "Corvalen"));
    EXPECT_EQ(readText(apps / "canary"), "untouched\n");
    expectNothingLeft();
}

TEST_F(UpdateEndToEndTest, aFailingCopyReopensTheOldFolderUnchanged) {
    const auto old = treeOf(app);
    // When the copy fails, the swap keeps the old folder and starts it, so the report reads 1.0.
    shim("cp", "exit 1\n");
    EXPECT_EQ(runHarness(), "1.0\n");
    EXPECT_EQ(treeOf(app), old);
    expectNothingLeft();
}

// A removal of the old folder that fails half-way must not leave a broken application: the new
// folder is already in place when the old one is removed.
TEST_F(UpdateEndToEndTest, aRemovalFailingHalfWayLeavesAWholeNewFolder) {
    // rm removes the program of any folder it is given, then fails.
    shim("rm", "for a; do [ -f \"$a/bin/corvalen\" ] && /bin/rm -f \"$a/bin/corvalen\" && exit 1; done\n"
               "exec /bin/rm \"$@\"\n");
    // Even with a failing rm, version 2.0 starts, and the folder equals the reference in full.
    EXPECT_EQ(runHarness(), "2.0\n");
    EXPECT_EQ(treeOf(app), treeOf(reference / "Corvalen"));
}

} // namespace
