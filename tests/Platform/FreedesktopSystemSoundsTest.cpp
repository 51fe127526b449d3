// The sound theme's files, and playing one through Qt Multimedia to the test sound server.
#include "Platform/FreedesktopSystemSounds.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Support/SoundSet.h"

namespace {

using FreedesktopSystemSoundsTest = TestEnvironment;

TEST_F(FreedesktopSystemSoundsTest, EverySoundOfEverySetHasAThemeFile) {
    for (const SoundSet& set : SoundSet::all())
        for (const QString& name : {set.start, set.stop, set.success, set.error})
            EXPECT_FALSE(FreedesktopSystemSounds::fileFor(name).isEmpty()) << name.toStdString();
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

} // namespace
