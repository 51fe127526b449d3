// Read-aloud as the user meets it: text selected in the TextTarget window by xdotool, the real
// Ctrl+Alt+S and Escape through the key handling, the selection captured through the real paste
// path, and the voice (a scripted tone until the real voice is built in) heard on the test sound
// server's output monitor.
#include "../Platform/FakeSpeechRuntimes.h"
#include "Engine/HotkeyGestures.h"
#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Engine/ReadAloud.h"
#include "Harness/MonitorListener.h"
#include "Harness/PulseTestServer.h"
#include "Harness/X11Session.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/SystemSounds.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

using namespace std::chrono_literals;
using MonitorListening::Listener;

// The keys reach read-aloud; dictation and the agent are not part of these tests.
class ReadAloudGestures final : public HotkeyGestures {
public:
    explicit ReadAloudGestures(ReadAloud& reader) : m_reader(reader) {}
    void toggleDictation() override {}
    void optionDown() override {}
    void optionUp() override {}
    void cancelDictation() override {}
    void clearOptionPress() override {}
    bool isPushToTalkSession() const override { return false; }
    void toggleReadAloud() override { m_reader.toggle(); }
    void stopReadAloud() override { m_reader.stop(); }
    void dismissCurrentAgentCard() override {}

private:
    ReadAloud& m_reader;
};

class ReadAloudX11Test : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SKIP_WITHOUT_PULSE_SERVER();
        installVoiceFiles();
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
        runtime = std::make_shared<FakeKokoroRuntime>();
        ReadAloud::Services services;
        services.runtime = runtime;
        services.trust = platform->trust();
        reader = std::make_unique<ReadAloud>(std::move(services));
        gestures = std::make_unique<ReadAloudGestures>(*reader);
        HotkeyManager::install({platform->shortcuts(), platform->monitor(), platform->injector(),
                                platform->trust(), gestures.get()});
    }
    void TearDown() override {
        HotkeyManager::uninstall();
        reader.reset();
        gestures.reset();
        Paster::useBackends({});
        X11TestEnvironment::TearDown();
    }

    // The files the catalogue counts as an installed voice; the scripted runtime reads none.
    static void installVoiceFiles() {
        const std::vector<std::filesystem::path> dirs = ModelCatalog::kokoroDirs();
        for (const char* name : {"config.json", "kokoro-v1_0.pth", "voices/af_heart.pt"})
            writeText(dirs[0] / name, "scripted");
        writeText(dirs[1] / "manifest.json", R"({"language": "en-us", "phonemizer": "espeak-ng"})");
    }

    static bool logged(const QString& line) {
        return appLog().find("read aloud: " + line.toStdString()) != std::string::npos;
    }
    static QStringList keys(const QString& text) { return text.split(QLatin1Char(' ')); }

    // Characters said, at the scripted voice's samples per character.
    double spokenSeconds() {
        double samples = 0;
        for (const std::string& text : runtime->spokenTexts())
            samples += double(QString::fromStdString(text).size() * runtime->samplesPerCharacter);
        return samples / KokoroVoice::sampleRate;
    }

    std::shared_ptr<FakeKokoroRuntime> runtime;
    std::unique_ptr<ReadAloud> reader;
    std::unique_ptr<ReadAloudGestures> gestures;
};

const QString twoChunks = QStringLiteral(
    "The quick brown fox jumps over the lazy dog while the sun sets slowly behind the quiet hills and the "
    "river carries the last light of the day down to the sea. Far away, a bell rings twice, and the "
    "village lamps come on one by one as the evening settles over the roofs and the empty streets.");

} // namespace

TEST_F(ReadAloudX11Test, TheShortcutReadsTheSelectionForAsLongAsItsSamplesLast) {
    Listener listener;
    ASSERT_TRUE(listener.started());
    TextTarget target({.select = twoChunks});
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+s")));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("done")); }, 15000));
    EXPECT_TRUE(logged(QStringLiteral("%1 chars → 2 chunks (selection)").arg(twoChunks.size())));
    ASSERT_TRUE(waitFor([&] { return listener.silentFor(200); }, 3000));
    const MonitorListening::Span span = MonitorListening::soundSpan(listener.heard());
    EXPECT_NEAR(span.length, spokenSeconds(), 0.05);
    EXPECT_LT(span.longestGap, 0.02) << "no gap between the chunks";
    EXPECT_FALSE(reader->isSpeaking());
}

TEST_F(ReadAloudX11Test, WithNothingSelectedTheClipboardIsRead) {
    xclipWrite("Read from the clipboard.", QStringLiteral("UTF8_STRING"));
    TextTarget target;
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+s")));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("done")); }, 15000));
    EXPECT_TRUE(logged(QStringLiteral("24 chars → 1 chunks (clipboard)")));
    EXPECT_EQ(runtime->spokenTexts(), std::vector<std::string>{"Read from the clipboard."});
}

TEST_F(ReadAloudX11Test, EscapeSilencesTheReadingWithinAFifthOfASecond) {
    Listener listener;
    ASSERT_TRUE(listener.started());
    TextTarget target({.select = twoChunks});
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+s")));
    ASSERT_TRUE(waitFor([&] { return listener.hearsSound(); }, 10000));
    QTest::qWait(300);
    xdotool(keys(QStringLiteral("key Escape")));
    QElapsedTimer sinceEscape;
    sinceEscape.start();
    ASSERT_TRUE(waitFor([&] { return listener.silentFor(30); }, 2000));
    EXPECT_LT(sinceEscape.elapsed(), 200);
    EXPECT_TRUE(logged(QStringLiteral("stopped")));
    EXPECT_FALSE(reader->isSpeaking());
    QTest::qWait(500);
    EXPECT_TRUE(listener.silentFor(450));
    EXPECT_FALSE(logged(QStringLiteral("done")));
}

TEST_F(ReadAloudX11Test, ANewDefaultOutputEndsTheReadingButNotWhileIdle) {
    const std::optional<QString> module =
        PulseTestServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=secondspeaker")});
    ASSERT_TRUE(module);
    TextTarget target({.select = twoChunks});
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+s")));
    ASSERT_TRUE(waitFor([this] { return reader->isSpeaking() && !runtime->spokenTexts().empty(); }, 10000));
    QTest::qWait(300);
    EXPECT_TRUE(PulseTestServer::setDefaultSink(QStringLiteral("secondspeaker")));
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("output device changed")); }, 3000));
    EXPECT_FALSE(reader->isSpeaking());

    clearAppLog();
    EXPECT_TRUE(PulseTestServer::setDefaultSink(QStringLiteral("testspeaker")));
    QTest::qWait(500);
    EXPECT_FALSE(logged(QStringLiteral("output device changed")));
    PulseTestServer::pactl({QStringLiteral("unload-module"), module->trimmed()});
}

TEST_F(ReadAloudX11Test, WithoutAnyOutputTheReadingFails) {
    const std::optional<QString> modules =
        PulseTestServer::pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    ASSERT_TRUE(modules);
    QString speakerModule;
    for (const QString& line : modules->split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("sink_name=testspeaker")))
            speakerModule = line.section(QLatin1Char('\t'), 0, 0);
    ASSERT_FALSE(speakerModule.isEmpty());
    ASSERT_TRUE(PulseTestServer::pactl({QStringLiteral("unload-module"), speakerModule}));
    QTest::qWait(500);

    TextTarget target({.select = QStringLiteral("Nowhere to be heard.")});
    const bool ready = target.isReady();
    if (ready) {
        xdotool(keys(QStringLiteral("key ctrl+alt+s")));
        EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("failed")); }, 10000));
        EXPECT_TRUE(logged(QStringLiteral("Couldn’t read that aloud.")));
        EXPECT_EQ(AppState::shared().dictationState(),
                  DictationState::error(QStringLiteral("Couldn’t read that aloud.")));
    }
    // The test server as the other programs expect it.
    EXPECT_TRUE(
        PulseTestServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=testspeaker"),
                                QStringLiteral("sink_properties=\"device.description='Test Speaker'\"")}));
    EXPECT_TRUE(PulseTestServer::setDefaultSink(QStringLiteral("testspeaker")));
    ASSERT_TRUE(ready);
}

// With the recording indicator off, a refused start is heard as the desktop's bell.
TEST_F(ReadAloudX11Test, WithTheIndicatorOffARefusalRingsTheBell) {
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::recordingViewEnabledKey), false);
    std::filesystem::remove_all(ModelCatalog::kokoroDirs()[0]);
    Listener listener;
    ASSERT_TRUE(listener.started());
    TextTarget target({.select = QStringLiteral("Not installed.")});
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+s")));
    EXPECT_TRUE(waitFor(
        [] { return logged(QStringLiteral("Voice not downloaded — install Kokoro under Models.")); }));
    EXPECT_TRUE(waitFor([&] { return listener.hearsSound(); }, 5000)) << "the bell";
    EXPECT_TRUE(AppState::shared().dictationState().is(DictationState::Kind::idle));
}
