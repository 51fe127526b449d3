#include "Platform/RemoteDesktopSession.h"

#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Engine/Permissions.h"
#include "Harness/FakePortal.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"
#include "Platform/PortalInputTrust.h"
#include "Platform/PortalKeyInjector.h"
#include "Platform/PortalOffers.h"

#include <QJsonObject>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

using State = RemoteDesktopSession::State;
using Keys = std::vector<std::pair<int, bool>>;

constexpr int shiftL = 0xffe1;
constexpr int controlL = 0xffe3;
constexpr int insertKey = 0xff63;
constexpr int letterV = 0x76;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The portal's RemoteDesktop version, as the application learns it at launch.
uint remoteDesktopVersion(const QDBusConnection& bus) {
    PortalOffers offers(bus, std::chrono::seconds(5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return offers.isAnswered(); }, 10000));
    return offers.answer().remoteDesktopVersion;
}

// A run of the application: the portal session with the paste path's keyboard and trust on it.
struct AppRun {
    AppRun(FakePortal& portal, const std::filesystem::path& tokenFile)
        : bus(portal.connect()), session(bus, tokenFile, remoteDesktopVersion(bus)),
          injector(session, nullptr), trust(session) {}

    QDBusConnection bus;
    RemoteDesktopSession session;
    PortalKeyInjector injector;
    PortalInputTrust trust;
};

class RemoteDesktopSessionTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        start({});
    }
    void TearDown() override {
        Paster::useBackends({});
        HotkeyManager::uninstall();
        app.reset();
        portal.reset();
        TestEnvironment::TearDown();
    }
    void start(const QStringList& arguments) {
        app.reset();
        portal = std::make_unique<FakePortal>(arguments);
        ASSERT_TRUE(portal->isRunning()) << "dbus-daemon and python3-dbus are needed for this test";
        newRun();
    }
    // The application starts again: a new connection, the same data folder.
    void newRun() {
        app.reset();
        app = std::make_unique<AppRun>(*portal, tokenFile());
        Paster::useBackends({&clipboard, &app->injector, nullptr, &app->trust});
    }
    std::filesystem::path tokenFile() const { return dataHome() / "Corvalen" / "remote-desktop-token"; }
    bool waitForState(State state) {
        return waitFor([&] { return app->session.state() == state; });
    }
    int prompts() { return int(portal->calls(QStringLiteral("Prompt")).size()); }
    QJsonObject lastSelectOptions() {
        const QJsonArray selects = portal->calls(QStringLiteral("SelectDevices"));
        return selects.isEmpty() ? QJsonObject()
                                 : selects.last().toObject().value(QStringLiteral("options")).toObject();
    }

    std::unique_ptr<FakePortal> portal;
    std::unique_ptr<AppRun> app;
    FakeClipboard clipboard;
};

TEST_F(RemoteDesktopSessionTest, TheFirstPasteAsksForKeyboardControlAndTheNextOneTypesShiftInsert) {
    const PasteOutcome first = runTask(Paster::deliver(QStringLiteral("hello"), false, std::nullopt));
    EXPECT_EQ(first.sentence,
              QStringLiteral("Keyboard control permission needed — text copied to clipboard."));
    EXPECT_EQ(clipboard.text(), QStringLiteral("hello"));
    ASSERT_TRUE(waitForState(State::started));
    EXPECT_EQ(prompts(), 1);
    // Keyboard only, kept until the user revokes it.
    EXPECT_EQ(lastSelectOptions().value(QStringLiteral("types")).toInt(), 1);
    EXPECT_EQ(lastSelectOptions().value(QStringLiteral("persist_mode")).toInt(), 2);
    EXPECT_TRUE(portal->keysyms().empty());

    const PasteOutcome second = runTask(Paster::deliver(QStringLiteral("world"), false, std::nullopt));
    EXPECT_EQ(second, PasteOutcome::pasted());
    // The terminals' paste takes PRIMARY, which holds the text as well.
    EXPECT_EQ(clipboard.selectionText(), QStringLiteral("world"));
    const Keys expected{{shiftL, true}, {insertKey, true}, {insertKey, false}, {shiftL, false}};
    ASSERT_TRUE(waitFor([&] { return portal->keysyms().size() >= expected.size(); }));
    EXPECT_EQ(portal->keysyms(), expected);
    // One session for the run: the second paste asked nobody.
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(portal->calls(QStringLiteral("Start")).size(), 1);
}

TEST_F(RemoteDesktopSessionTest, EachChordIsSentAsKeysymsWithItsModifiersReleasedLast) {
    app->trust.requestTrust();
    ASSERT_TRUE(waitForState(State::started));
    struct Case {
        const char* name;
        KeyChord chord;
        Keys keys;
    };
    const Case cases[] = {
        {"Ctrl+V",
         KeyChord::controlV,
         {{controlL, true}, {letterV, true}, {letterV, false}, {controlL, false}}},
        {"Ctrl+Shift+V",
         KeyChord::controlShiftV,
         {{controlL, true},
          {shiftL, true},
          {letterV, true},
          {letterV, false},
          {shiftL, false},
          {controlL, false}}},
        {"Ctrl tap", KeyChord::controlTap, {{controlL, true}, {controlL, false}}},
        // Without the front window's identity a copy could interrupt a terminal.
        {"Ctrl+C unknown window", KeyChord::controlC, {}},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app->injector.send(c.chord), !c.keys.empty());
        ASSERT_TRUE(waitFor([&] { return portal->keysyms().size() >= before + c.keys.size(); }));
        QTest::qWait(50);
        const Keys all = portal->keysyms();
        EXPECT_EQ(Keys(all.begin() + long(before), all.end()), c.keys);
        before = all.size();
    }
}

TEST_F(RemoteDesktopSessionTest, ARefusedOrCancelledDialogLeavesTheTextCopiedAndAsksAgainNextTime) {
    for (uint answer : {1u, 2u}) {
        SCOPED_TRACE(answer == 1 ? "cancelled" : "refused");
        // The user revoked the earlier grant in the desktop's settings.
        std::filesystem::remove(tokenFile());
        newRun();
        portal->control(QStringLiteral("SetStartAnswer"), {answer});
        app->trust.requestTrust();
        ASSERT_TRUE(waitForState(State::refused));
        EXPECT_FALSE(app->trust.isTrusted());
        EXPECT_FALSE(app->injector.send(KeyChord::shiftInsert));
        const PasteOutcome outcome = runTask(Paster::deliver(QStringLiteral("secret"), true, std::nullopt));
        EXPECT_EQ(
            outcome.sentence,
            QStringLiteral("Keyboard control permission needed — text copied, and cleared from the clipboard "
                           "in 30 seconds."));
        // That delivery asked again; this time the user agrees.
        portal->control(QStringLiteral("SetStartAnswer"), {0u});
        ASSERT_TRUE(waitForState(State::started));
    }
    EXPECT_TRUE(portal->keysyms().empty());
}

TEST_F(RemoteDesktopSessionTest, ASessionTheDesktopClosesMidRunTakesTheTrustAwayUntilAskedAgain) {
    app->trust.requestTrust();
    ASSERT_TRUE(waitForState(State::started));
    EXPECT_TRUE(app->trust.isTrusted());

    ASSERT_EQ(portal->control(QStringLiteral("CloseRemoteSessions")).value(0).toUInt(), 1u);
    ASSERT_TRUE(waitForState(State::closed));
    EXPECT_FALSE(app->trust.isTrusted());
    EXPECT_FALSE(app->injector.send(KeyChord::shiftInsert));

    const PasteOutcome outcome = runTask(Paster::deliver(QStringLiteral("again"), false, std::nullopt));
    EXPECT_NE(outcome, PasteOutcome::pasted());
    ASSERT_TRUE(waitForState(State::started));
    EXPECT_TRUE(app->injector.send(KeyChord::shiftInsert));
    EXPECT_TRUE(waitFor([&] { return portal->keysyms().size() == 4; }));
}

TEST_F(RemoteDesktopSessionTest, ThePortalsTokenSkipsTheDialogNextRunUntilTheRepairDropsIt) {
    app->trust.requestTrust();
    ASSERT_TRUE(waitForState(State::started));
    ASSERT_TRUE(std::filesystem::exists(tokenFile()));
    const std::string token = fileText(tokenFile());
    EXPECT_FALSE(token.empty());
    struct stat info {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(appLog().find(token), std::string::npos);

    newRun();
    app->trust.requestTrust();
    ASSERT_TRUE(waitForState(State::started));
    EXPECT_EQ(lastSelectOptions().value(QStringLiteral("restore_token")).toString().toStdString(), token);
    EXPECT_EQ(prompts(), 1);
    // Tokens are good once; the portal's successor replaced it.
    const std::string successor = fileText(tokenFile());
    EXPECT_FALSE(successor.empty());
    EXPECT_NE(successor, token);

    const size_t closesBefore = size_t(portal->calls(QStringLiteral("Close")).size());
    Permissions::repair();
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_FALSE(app->trust.isTrusted());
    ASSERT_TRUE(
        waitFor([&] { return size_t(portal->calls(QStringLiteral("Close")).size()) == closesBefore + 1; }));

    app->trust.requestTrust();
    ASSERT_TRUE(waitForState(State::started));
    EXPECT_FALSE(lastSelectOptions().contains(QStringLiteral("restore_token")));
    EXPECT_EQ(prompts(), 2);
}

// xdg-desktop-portal 1.16 (Debian 12) has RemoteDesktop version 1, without persistence; a
// portal may also claim version 2 and still refuse the options.
TEST_F(RemoteDesktopSessionTest, APortalWithoutPersistenceAsksOncePerRunAndKeepsNoToken) {
    struct Case {
        const char* name;
        QStringList arguments;
        qsizetype selects; // SelectDevices calls in the first run
    };
    const Case cases[] = {
        {"version 1", {QStringLiteral("--remote-desktop-version"), QStringLiteral("1")}, 1},
        {"version 2 refusing persistence", {QStringLiteral("--refuse-persistence")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.arguments);
        app->trust.requestTrust();
        ASSERT_TRUE(waitForState(State::started));
        EXPECT_EQ(portal->calls(QStringLiteral("SelectDevices")).size(), c.selects);
        EXPECT_FALSE(lastSelectOptions().contains(QStringLiteral("persist_mode")));
        EXPECT_FALSE(std::filesystem::exists(tokenFile()));
        EXPECT_TRUE(app->injector.send(KeyChord::shiftInsert));

        newRun();
        app->trust.requestTrust();
        ASSERT_TRUE(waitForState(State::started));
        EXPECT_EQ(prompts(), 2);
    }
}

} // namespace
