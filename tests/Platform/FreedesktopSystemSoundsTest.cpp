// The sound theme's files, and playing one through Qt Multimedia to the test sound server.
#include "Platform/FreedesktopSystemSounds.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Support/SoundSet.h"

#include <atomic>
#include <thread>

// QtCore's table of hooks for debugging tools; entry 3 is called with every QObject as it is
// constructed, on the constructing thread.
extern quintptr qtHookData[];

namespace {

using FreedesktopSystemSoundsTest = TestEnvironment;

// Counts the QObjects constructed on the thread that creates it, while it lives.
class ObjectsMadeHere {
public:
    ObjectsMadeHere() {
        s_thread = std::this_thread::get_id();
        s_count = 0;
        m_previous = qtHookData[addQObject];
        qtHookData[addQObject] = reinterpret_cast<quintptr>(&made);
    }
    ~ObjectsMadeHere() { qtHookData[addQObject] = m_previous; }
    int count() const { return s_count; }

private:
    static constexpr int addQObject = 3;
    static void made(QObject*) {
        if (std::this_thread::get_id() == s_thread)
            ++s_count;
    }
    static inline std::thread::id s_thread;
    static inline std::atomic<int> s_count{0};
    quintptr m_previous;
};

bool playsNow() {
    const QString ours =
        QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    const auto inputs = PulseTestServer::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    return inputs && inputs->contains(ours);
}

TEST_F(FreedesktopSystemSoundsTest, EverySoundOfEverySetHasAThemeFile) {
    for (const SoundSet& set : SoundSet::all())
        for (const QString& name : {set.start, set.stop, set.success, set.error})
            EXPECT_FALSE(FreedesktopSystemSounds::fileFor(name).isEmpty()) << name.toStdString();
    // Read-aloud's failures beep when the recording indicator is off.
    EXPECT_TRUE(
        FreedesktopSystemSounds::fileFor(QStringLiteral("Beep")).endsWith(QStringLiteral("/bell.oga")));
    EXPECT_TRUE(FreedesktopSystemSounds::fileFor(QStringLiteral("NoSuchSound")).isEmpty());
    FreedesktopSystemSounds theme;
    EXPECT_FALSE(theme.play(QStringLiteral("NoSuchSound"), 1.0f));
}

TEST_F(FreedesktopSystemSoundsTest, AThemeSoundInTheUsersDataFolderWins) {
    const auto own = dataHome() / "sounds/freedesktop/stereo/complete.oga";
    writeText(own, "not really audio");
    EXPECT_EQ(FreedesktopSystemSounds::fileFor(QStringLiteral("Glass")),
              QString::fromStdString(own.string()));
}

TEST_F(FreedesktopSystemSoundsTest, ASoundPlaysThroughTheSoundServer) {
    SKIP_WITHOUT_PULSE_SERVER();
    FreedesktopSystemSounds theme;
    ASSERT_TRUE(theme.play(QStringLiteral("Glass"), 0.5f));
    // While it plays, the server has a playback stream of this process; it closes when the sound
    // has played to its end and the player is gone.
    const QString ours =
        QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    const auto playing = [&] {
        const auto inputs = PulseTestServer::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
        return inputs && inputs->contains(ours);
    };
    // Generous limits: the sanitizer build starts a player slowly.
    EXPECT_TRUE(waitUntil(playing, std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !playing();
        },
        std::chrono::seconds(30)));
}

// Starting the media backend takes most of a second with a fresh cache folder, and each new player
// tens of milliseconds: time the main thread cannot spend while a take starts. A sound is handed
// over to the sound thread; the caller's thread makes no media object, not even a player.
TEST_F(FreedesktopSystemSoundsTest, PlayingMakesNoMediaObjectOnTheCallersThread) {
    SKIP_WITHOUT_PULSE_SERVER();
    FreedesktopSystemSounds theme;
    theme.prepare();
    int made = 0;
    {
        ObjectsMadeHere counter;
        ASSERT_TRUE(theme.play(QStringLiteral("Glass"), 0.5f));
        ASSERT_TRUE(theme.play(QStringLiteral("Pop"), 0.5f));
        made = counter.count();
    }
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(waitUntil(playsNow, std::chrono::seconds(30))) << "the sounds did not play";
}

} // namespace
