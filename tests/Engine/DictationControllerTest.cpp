// Whole takes through the dictation controller: the real recorder over a sound server in memory,
// the real ducker over volumes in memory, the real store, catalogue, Parakeet engine, clean-up and
// bridge, with a scripted speech runtime and a paste double that records what would be typed.
#include "Engine/DictationController.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentFiles.h"
#include "BuildInfo.h"

#include "../Platform/FakeAudioInput.h"
#include "../Platform/FakeMicrophoneAccess.h"
#include "../Platform/FakeOutputVolume.h"
#include "../Platform/FakeSpeechRuntimes.h"
#include "../Platform/FakeSystemLanguageModel.h"
#include "Engine/AudioDucker.h"
#include "Engine/Formatter.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/FakeHub.h"
#include "Harness/FileSizeLimit.h"
#include "Harness/StateNames.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "Platform/SystemInfo.h"
#include "RecordingDelivery.h"
#include "ScriptedParakeetRuntime.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/AtomicFile.h"
#include "Support/JsonRecord.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "TakeFiles.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DictationState::Kind;

namespace {

std::string describe(const std::vector<Kind>& kinds) {
    std::string text;
    for (Kind kind : kinds)
        text += std::string(text.empty() ? "" : ", ") + kindName(kind);
    return "[" + text + "]";
}

void setPreference(const char* key, Preferences::Json value) {
    Preferences::standard().set(QString::fromLatin1(key), std::move(value));
}

std::vector<float> tone(double seconds, float amplitude = 0.3f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

using TakeFiles::readMeta;

class TakeTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        input.sourceList = {AudioSource{QStringLiteral("testmic"), QStringLiteral("Test Mic"),
                                        AudioTransport::usb, 1, 16000, false}};
        input.defaultName = QStringLiteral("testmic");
        volume.volumes = {{QStringLiteral("speakers"), 1.0f}};
        volume.defaultName = QStringLiteral("speakers");
        ducker = std::make_unique<AudioDucker>(volume);
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        languageModel = std::make_shared<FakeSystemLanguageModel>();
        Formatter::setSystemModel(languageModel);

        install(ParakeetVersion::v3);
        useMode(QStringLiteral("parakeet-v3"));
        AppState::shared().addStateObserver([this](const DictationState& state) {
            states.push_back(state.kind());
            if (state.is(Kind::error))
                errors << state.message();
        });
        makeController();
    }

    void TearDown() override {
        settle();
        controller.reset();
        SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }

    void makeController() {
        DictationController::Services services;
        services.audioDevices.emplace(input);
        services.captureCapSamples = capSamples;
        services.ducker = ducker.get();
        services.microphone = &microphone;
        services.delivery = &delivery;
        services.whisperRuntime = whisperRuntime;
        services.parakeetRuntime = runtime;
        services.cohereRuntime = cohereRuntime;
        services.watchdogLimit = watchdogLimit;
        controller = std::make_unique<DictationController>(std::move(services));
    }

    static void install(ParakeetVersion version) {
        writeText(ModelCatalog::parakeetFolder(version) / ParakeetEngine::archiveName(version).toStdString(),
                  "nemo");
    }

    static void useMode(const QString& voiceModelID, const QString& languageModelID = QString(),
                        const QString& language = QStringLiteral("en"), bool translate = false) {
        Mode mode = Mode::defaultVoice();
        mode.key = QStringLiteral("test");
        mode.name = QStringLiteral("Test");
        mode.language = language;
        mode.translateToEnglish = translate;
        mode.voiceModelID = voiceModelID;
        mode.languageModelID = languageModelID;
        ASSERT_TRUE(Store::shared().save(mode));
        AppState::shared().setActiveModeKey(mode.key);
    }

    static Kind kind() { return AppState::shared().dictationState().kind(); }

    // Opens every gate and lets all work of the controller end.
    void settle() {
        if (runtime->loadGate)
            runtime->loadGate->open();
        runtime->allowLoads(100);
        for (const auto& gate : gates)
            gate->open();
        EXPECT_TRUE(waitUntil([&] { return !controller || !controller->hasRunningWork(); }, 10s));
    }

    std::shared_ptr<Gate> holdNextAnswer(const QString& text) {
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        runtime->script({text, gate});
        return gate;
    }
    void holdLoads() {
        runtime->loadGate = std::make_shared<Gate>();
        gates.push_back(runtime->loadGate);
    }

    [[nodiscard]] bool waitFor(Kind wanted, std::chrono::milliseconds limit = 5s) {
        return waitUntil([&] { return kind() == wanted; }, limit);
    }

    // Feeds the microphone as the sound server would: 100 ms buffers.
    void speak(double seconds, float amplitude = 0.3f) {
        const std::vector<float> samples = tone(seconds, amplitude);
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            const std::size_t end = std::min(samples.size(), at + 1600);
            ASSERT_TRUE(input.deliver(std::vector<float>(samples.begin() + at, samples.begin() + end), 1));
        }
    }

    // A recorded take from the toggle gesture to its end.
    void toggleTake(double seconds = 0.5) {
        controller->toggle();
        ASSERT_TRUE(waitFor(Kind::recording));
        speak(seconds);
        controller->toggle();
    }

    void warm() {
        controller->warmUp();
        ASSERT_TRUE(waitUntil([&] { return !controller->hasRunningWork(); }));
    }

    static std::vector<fs::path> takeFolders() { return TakeFiles::folders(); }

    std::vector<Kind> shownStates() const {
        std::vector<Kind> shown;
        for (Kind k : states)
            if (shown.empty() || shown.back() != k)
                shown.push_back(k);
        return shown;
    }

    FakeAudioInput input;
    FakeOutputVolume volume;
    std::unique_ptr<AudioDucker> ducker;
    FakeMicrophoneAccess microphone;
    RecordingDelivery delivery;
    std::shared_ptr<ScriptedParakeetRuntime> runtime;
    std::shared_ptr<FakeWhisperRuntime> whisperRuntime = std::make_shared<FakeWhisperRuntime>();
    std::shared_ptr<FakeCohereRuntime> cohereRuntime = std::make_shared<FakeCohereRuntime>();
    std::shared_ptr<FakeSystemLanguageModel> languageModel;
    std::vector<std::shared_ptr<Gate>> gates;
    qint64 capSamples = AudioRecorder::standardCapSamples;
    std::chrono::milliseconds watchdogLimit = 600s;
    std::unique_ptr<DictationController> controller;
    std::vector<Kind> states;
    QStringList errors;
};

// MARK: - A whole take

TEST_F(TakeTest, SpokenTakeIsTypedIntoTheFrontWindowAndSavedTwice) {
    holdNextAnswer(QStringLiteral("hello there"));
    toggleTake(1.0);
    EXPECT_EQ(kind(), Kind::transcribing);

    // The first save is on disk, audio and empty texts, while the recogniser still holds its answer.
    fs::path folder;
    ASSERT_TRUE(waitUntil([&] {
        const auto folders = takeFolders();
        folder = folders.empty() ? fs::path() : folders.front();
        return !folder.empty() && fs::exists(folder / "meta.json") && fs::exists(folder / "output.wav");
    }));
    const RecordingMeta first = readMeta(folder);
    EXPECT_EQ(first.rawResult, QString());
    EXPECT_EQ(first.result, QString());
    EXPECT_EQ(first.processingTime, 0);
    EXPECT_TRUE(first.segments.isEmpty());
    EXPECT_EQ(fs::file_size(folder / "output.wav"), 44u + 2u * 16000u);

    gates.front()->open();
    ASSERT_TRUE(waitFor(Kind::pasted));
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(delivery.calls[0].text, QStringLiteral("Hello there"));
    EXPECT_EQ(delivery.calls[0].target, QStringLiteral("editor"));
    EXPECT_FALSE(delivery.calls[0].incognito);
    EXPECT_EQ(AppState::shared().lastResult(), QStringLiteral("Hello there"));
    ASSERT_TRUE(waitFor(Kind::idle));
    EXPECT_EQ(shownStates(), (std::vector<Kind>{Kind::loadingModel, Kind::recording, Kind::transcribing,
                                                Kind::pasted, Kind::idle}))
        << describe(shownStates());

    // The rewrite, field by field.
    ASSERT_EQ(takeFolders().size(), 1u);
    const RecordingMeta meta = readMeta(folder);
    const Mode* mode = Store::shared().mode(QStringLiteral("test"));
    ASSERT_TRUE(mode);
    EXPECT_EQ(meta.appVersion, QStringLiteral(CORVALEN_VERSION));
    EXPECT_FALSE(meta.applicationContextEnabled);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(meta.datetime)
                    .hasMatch())
        << meta.datetime.toStdString();
    EXPECT_EQ(meta.duration, first.duration);
    EXPECT_EQ(meta.languageModelName, QString());
    EXPECT_EQ(meta.languageSelected, QStringLiteral("en"));
    EXPECT_EQ(meta.literalPunctuationEnabled, mode->literalPunctuation);
    EXPECT_EQ(meta.modeName, QStringLiteral("Test"));
    EXPECT_EQ(meta.modelKey, QStringLiteral("parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(meta.modelName, QStringLiteral("parakeet-v3"));
    EXPECT_GT(meta.processingTime, 0);
    EXPECT_EQ(meta.prompt, mode->prompt);
    RecordingMeta::PromptContext context;
    context.modeContext.language = QStringLiteral("en");
    EXPECT_EQ(meta.promptContext, context);
    EXPECT_EQ(meta.rawResult, QStringLiteral("hello there"));
    EXPECT_FALSE(meta.realtimeEnabled);
    EXPECT_EQ(meta.recordingDevice, controller->recorder().activeDeviceName());
    EXPECT_FALSE(meta.recordingDevice.isEmpty());
    EXPECT_EQ(meta.result, QStringLiteral("Hello there"));
    ASSERT_EQ(meta.segments.size(), 1);
    EXPECT_EQ(meta.segments[0].text, QStringLiteral("hello there"));
    EXPECT_FALSE(meta.separateSpeakersEnabled);
    EXPECT_TRUE(meta.speakers.isEmpty());
    EXPECT_FALSE(meta.systemAudioEnabled);
    EXPECT_FALSE(meta.translationEnabled);

    // The take line: timings, sizes, device and outcome, never the text.
    const QString log = logText();
    const QRegularExpression line(
        QStringLiteral(
            "take ok — \\d+ms on %1 \\(16000 Hz / 1 ch\\), 10 buffers/16000 frames, \\d+ms to transcribe, "
            "11 chars, peak window 0\\.21\\d, pasted\n")
            .arg(QRegularExpression::escape(meta.recordingDevice)));
    EXPECT_TRUE(line.match(log).hasMatch()) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("hello there"), Qt::CaseInsensitive));
    // The model was prefetched at the start of the recording.
    EXPECT_TRUE(log.contains(QStringLiteral("prefetched 0 MB of model weights in "))) << log.toStdString();
}

// MARK: - Speech gate

TEST(SpeechGate, CountsWholeWindowsStrictlyAboveTheLevel) {
    const auto windows = [](std::initializer_list<float> levels, std::size_t extra = 0) {
        std::vector<float> samples;
        for (float level : levels)
            samples.insert(samples.end(), 480, level); // a constant window's RMS is its value
        samples.insert(samples.end(), extra, 1.0f);
        return samples;
    };
    struct Case {
        const char* name;
        std::vector<float> samples;
        float level;
        int loud;
        float peak;
    } cases[] = {
        {"twoLoudWindows", windows({0.5f, 0.0f, 0.5f}), 0.02f, 2, 0.5f},
        {"threeLoudWindows", windows({0.5f, 0.1f, 0.5f}), 0.02f, 3, 0.5f},
        {"tooShortForAWindow", std::vector<float>(479, 1.0f), 0.02f, 0, 0.0f},
        {"shortTailIgnored", windows({0.0f}, 479), 0.02f, 0, 0.0f},
        {"equalToTheLevelIsNotLoud", windows({0.25f}), 0.25f, 0, 0.25f},
        {"aboveTheLevel", windows({0.3f, 0.25f}), 0.25f, 1, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DictationController::SpeechEnergy energy =
            DictationController::speechEnergy(c.samples, c.level);
        EXPECT_EQ(energy.loud, c.loud);
        EXPECT_NEAR(energy.peak, c.peak, 1e-6);
    }
}

TEST_F(TakeTest, TunablesAreClamped) {
    const struct {
        double armDelay;
        double gate;
        double wantedDelay;
        float wantedGate;
    } cases[] = {{5, 0.9, 1, 0.5f}, {-1, -1, 0, 0.0f}, {0.4, 0.1, 0.4, 0.1f}};
    EXPECT_EQ(DictationController::armDelay(), 0.15);
    EXPECT_EQ(DictationController::speechGateLevel(), 0.02f);
    for (const auto& c : cases) {
        setPreference(PreferenceKeys::holdOptionArmDelayKey, c.armDelay);
        setPreference(PreferenceKeys::speechGateLevelKey, c.gate);
        EXPECT_EQ(DictationController::armDelay(), c.wantedDelay);
        EXPECT_EQ(DictationController::speechGateLevel(), c.wantedGate);
    }
}

struct EmptyTakeCase {
    const char* name;
    const char* deviceDescription;
    std::chrono::milliseconds wait; // between start and stop, when nothing is fed
    bool feedSilence;
    const char* error; // empty: noSpeech
};

class EmptyTakes : public TakeTest, public ::testing::WithParamInterface<EmptyTakeCase> {};

TEST_P(EmptyTakes, EndWithoutSavingOrTranscribing) {
    const EmptyTakeCase c = GetParam();
    input.sourceList[0].description = QString::fromUtf8(c.deviceDescription);
    warm();
    const auto before = DictationController::Clock::now();
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    if (c.feedSilence)
        speak(0.5, 0.0f);
    else
        std::this_thread::sleep_for(c.wait);
    controller->toggle();
    // The take lasted at least `wait` and at most this; a row that wants it shorter than 0.2 s
    // proves nothing when the machine was too slow to keep it so.
    const auto longest = DictationController::Clock::now() - before;
    if (!*c.error && !c.feedSilence && c.wait > 0ms && longest >= 200ms)
        GTEST_SKIP() << "the take lasted up to "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                     << " ms, not the row's " << c.wait.count() << " ms";
    if (*c.error) {
        ASSERT_TRUE(waitFor(Kind::error));
        EXPECT_EQ(errors.back(), QString::fromUtf8(c.error));
    } else {
        ASSERT_TRUE(waitFor(Kind::noSpeech));
        ASSERT_TRUE(waitFor(Kind::idle));
    }
    settle();
    EXPECT_TRUE(takeFolders().empty());
    EXPECT_EQ(runtime->transcriptions, 0);
    EXPECT_TRUE(delivery.calls.empty());
    EXPECT_TRUE(logText().contains(QStringLiteral("empty take — ")));
}

INSTANTIATE_TEST_SUITE_P(
    Gate, EmptyTakes,
    ::testing::Values(
        EmptyTakeCase{"silence", "Test Mic", 0ms, true, ""},
        // Too short to expect any buffer.
        EmptyTakeCase{"noBufferShortTake", "Test Mic", 0ms, false, ""},
        // Either side of the 0.2 s below which a take without buffers is just too short.
        EmptyTakeCase{"noBufferFor150ms", "Test Mic", 150ms, false, ""},
        EmptyTakeCase{"noBufferFor250ms", "Test Mic", 250ms, false,
                      "No audio from Test Mic · USB. Check it’s connected, then pick it under Settings → "
                      "Microphone."},
        EmptyTakeCase{"noBufferLongTake", "Test Mic", 300ms, false,
                      "No audio from Test Mic · USB. Check it’s connected, then pick it under Settings → "
                      "Microphone."},
        EmptyTakeCase{"noBufferNamelessDevice", "", 300ms, false,
                      "No audio from the microphone. Check it’s connected, then pick it under Settings → "
                      "Microphone."}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio that arrives but cannot be converted is no silence: the take names the device and the
// format it came in, so the user knows to pick another input.
TEST_F(TakeTest, AudioTheConverterRejectsEndsInAnErrorNamingTheDeviceAndItsFormat) {
    input.sourceList[0].rate = 1'000'000;
    warm();
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    speak(0.5); // five reads
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(), QStringLiteral("Couldn’t read Test Mic · USB’s audio (1000000 Hz / 1 ch). Try "
                                            "another input in Settings."));
    ASSERT_TRUE(waitFor(Kind::idle));
    settle();
    EXPECT_EQ(shownStates(),
              (std::vector<Kind>{Kind::recording, Kind::transcribing, Kind::error, Kind::idle}))
        << describe(shownStates());
    EXPECT_TRUE(takeFolders().empty());
    EXPECT_EQ(runtime->transcriptions, 0);
    EXPECT_TRUE(delivery.calls.empty());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("audio convert failed: no converter for 1000000 Hz / 1 ch")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("empty take — 5 buffers, 0 frames, 5 converter errors, 1000000 Hz / 1 "
                                    "ch from Test Mic · USB, peak window 0.000")))
        << log.toStdString();
}

// MARK: - Races

class Races;

struct RaceCase {
    const char* name;
    std::function<void(Races&)> steps;
    std::vector<Kind> states;
    std::vector<std::pair<QString, QString>> typed; // text, target
    std::size_t folders;
};

class Races : public TakeTest, public ::testing::WithParamInterface<RaceCase> {
public:
    // Accessors for the scenario steps.
    DictationController& dictation() { return *controller; }
    bool reach(Kind wanted) { return waitFor(wanted); }
    void feed(double seconds) { speak(seconds); }
    void take(double seconds) { toggleTake(seconds); }
    void warmModel() { warm(); }
    void closeLoadGate() { holdLoads(); }
    void openLoadGate() { runtime->loadGate->open(); }
    std::shared_ptr<Gate> holdAnswer(const QString& text) { return holdNextAnswer(text); }
    void answer(const QString& text) { runtime->script({text, nullptr}); }
    bool firstSaveDone() {
        const auto folders = takeFolders();
        return !folders.empty() && fs::exists(folders.back() / "output.wav");
    }
    bool idleAndDone() {
        return waitUntil([&] { return !controller->hasRunningWork(); }, 10s);
    }
    int accessRequests() const { return microphone.requests; }
    // A hold-Alt take with no arm delay and the model warm: Alt goes down, the tone plays, Alt
    // comes up `hold` after it went down.
    void holdOption(double feedSeconds, std::chrono::milliseconds hold) {
        setPreference(PreferenceKeys::holdOptionArmDelayKey, 0.0);
        warm();
        controller->optionDown();
        // Taken after the press is noted, so the controller sees a hold of at least `hold`.
        const auto pressed = DictationController::Clock::now();
        ASSERT_TRUE(waitFor(Kind::recording));
        speak(feedSeconds);
        std::this_thread::sleep_until(pressed + hold);
        controller->optionUp();
    }
    void formatSlowly() {
        useMode(QStringLiteral("parakeet-v3"), QStringLiteral("system"));
        languageModel->delay = 800ms;
        languageModel->reply = QStringLiteral("Formatted.");
    }
};

TEST_P(Races, EndAsExpected) {
    const RaceCase c = GetParam();
    c.steps(*this);
    ASSERT_TRUE(idleAndDone());
    EXPECT_EQ(shownStates(), c.states) << describe(shownStates());
    std::vector<std::pair<QString, QString>> typed;
    for (const auto& call : delivery.calls)
        typed.emplace_back(call.text, call.target);
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(takeFolders().size(), c.folders);
}

using K = Kind;
const QString first = QStringLiteral("First");
const QString second = QStringLiteral("Second");
const QString editor = QStringLiteral("editor");

INSTANTIATE_TEST_SUITE_P(Take, Races,
                         ::
                             testing::Values(RaceCase{"cancelWhileArming",
                                                      [](Races& t) {
                                                          setPreference(PreferenceKeys::holdOptionArmDelayKey,
                                                                        1.0);
                                                          t.dictation().optionDown();
                                                          t.dictation().cancel();
                                                          ASSERT_TRUE(t.idleAndDone());
                                                          EXPECT_EQ(t.accessRequests(), 0);
                                                      },
                                                      {K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"optionTapInsideTheArmDelay",
                                                      [](Races& t) {
                                                          t.dictation().optionDown();
                                                          t.dictation().optionUp();
                                                          ASSERT_TRUE(t.idleAndDone());
                                                          EXPECT_EQ(t.accessRequests(), 0);
                                                      },
                                                      {K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"cancelWhileLoading",
                                                      [](Races& t) {
                                                          t.closeLoadGate();
                                                          t.dictation().toggle();
                                                          ASSERT_TRUE(t.reach(K::loadingModel));
                                                          t.dictation().cancel();
                                                          t.openLoadGate();
                                                      },
                                                      {K::loadingModel, K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"cancelWhileRecording",
                                                      [](Races& t) {
                                                          t.dictation().toggle();
                                                          ASSERT_TRUE(t.reach(K::recording));
                                                          t.feed(0.5);
                                                          t.dictation().cancel();
                                                          EXPECT_TRUE(logText().contains(
                                                              QStringLiteral("take cancelled after ")));
                                                      },
                                                      {K::loadingModel, K::recording, K::idle},
                                                      {},
                                                      0},
                                             RaceCase{
                                                 "cancelWhileTranscribing",
                                                 [](Races& t) {
                                                     auto gate = t.holdAnswer(first);
                                                     t.take(0.5);
                                                     ASSERT_TRUE(
                                                         waitUntil([&] { return t.firstSaveDone(); }));
                                                     t.dictation().cancel();
                                                     gate->open();
                                                 },
                                                 {K::loadingModel, K::recording, K::transcribing, K::idle},
                                                 {},
                                                 1},
                                             RaceCase{"cancelWhileFormatting",
                                                      [](Races& t) {
                                                          t.formatSlowly();
                                                          t.take(0.5);
                                                          ASSERT_TRUE(t.reach(K::postProcessing));
                                                          t.dictation().cancel();
                                                      },
                                                      {K::loadingModel, K::recording, K::transcribing,
                                                       K::postProcessing, K::idle},
                                                      {},
                                                      1},
                                             RaceCase{"pushToTalkReleasedTooSoon",
                                                      [](Races& t) {
                                                          t.holdOption(0.2, 150ms);
                                                          EXPECT_TRUE(logText().contains(
                                                              QStringLiteral("take cancelled after ")));
                                                      },
                                                      {K::recording, K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"pushToTalkHeldLongEnough",
                                                      [](Races& t) { t.holdOption(0.5, 450ms); },
                                                      {K::recording, K::transcribing, K::pasted, K::idle},
                                                      {{QStringLiteral("Hello there"), editor}},
                                                      1},
                                             // Either side of the 0.3 s a kept hold needs.
                                             RaceCase{"pushToTalkReleasedAtAQuarterSecond",
                                                      [](Races& t) {
                                                          t.holdOption(0.2, 250ms);
                                                          EXPECT_TRUE(logText().contains(
                                                              QStringLiteral("take cancelled after ")));
                                                      },
                                                      {K::recording, K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"pushToTalkReleasedAtThreeTenths",
                                                      [](Races& t) { t.holdOption(0.2, 300ms); },
                                                      {K::recording, K::transcribing, K::pasted, K::idle},
                                                      {{QStringLiteral("Hello there"), editor}},
                                                      1},
                                             RaceCase{"togglePromotesPushToTalk",
                                                      [](Races& t) {
                                                          setPreference(PreferenceKeys::holdOptionArmDelayKey,
                                                                        0.0);
                                                          t.warmModel();
                                                          t.dictation().optionDown();
                                                          ASSERT_TRUE(t.reach(K::recording));
                                                          t.dictation().toggle();
                                                          t.dictation().optionUp();
                                                          EXPECT_EQ(
                                                              AppState::shared().dictationState().kind(),
                                                              K::recording);
                                                          t.feed(0.5);
                                                          t.dictation().toggle();
                                                      },
                                                      {K::recording, K::transcribing, K::pasted, K::idle},
                                                      {{QStringLiteral("Hello there"), editor}},
                                                      1},
                                             RaceCase{"toggleWhileLoadingShowsTheErrorAndStillRecords",
                                                      [](Races& t) {
                                                          t.closeLoadGate();
                                                          t.dictation().toggle();
                                                          ASSERT_TRUE(t.reach(K::loadingModel));
                                                          t.dictation().toggle();
                                                          EXPECT_EQ(AppState::shared().dictationState(),
                                                                    DictationState::error(QStringLiteral(
                                                                        "Still preparing the model — try "
                                                                        "again shortly.")));
                                                          t.openLoadGate();
                                                          ASSERT_TRUE(t.reach(K::recording));
                                                          t.feed(0.5);
                                                          t.dictation().toggle();
                                                      },
                                                      {K::loadingModel, K::error, K::recording,
                                                       K::transcribing, K::pasted, K::idle},
                                                      {{QStringLiteral("Hello there"), editor}},
                                                      1},
                                             RaceCase{"optionUpWhileLoadingCancelsTheStart",
                                                      [](Races& t) {
                                                          setPreference(PreferenceKeys::holdOptionArmDelayKey,
                                                                        0.0);
                                                          t.closeLoadGate();
                                                          t.dictation().optionDown();
                                                          ASSERT_TRUE(t.reach(K::loadingModel));
                                                          t.dictation().optionUp();
                                                          t.openLoadGate();
                                                      },
                                                      // The error stays its 2.5 s, then idle; no recording
                                                      // even though the load finished.
                                                      {K::loadingModel, K::error, K::idle},
                                                      {},
                                                      0},
                                             RaceCase{"secondTakeFinishesWhileTheFirstTranscribes",
                                                      [](Races& t) {
                                                          auto gate = t.holdAnswer(first);
                                                          t.answer(second);
                                                          t.take(0.5);
                                                          t.take(0.5);
                                                          ASSERT_TRUE(t.reach(K::transcribing));
                                                          gate->open();
                                                      },
                                                      // In recording order; the first no longer owns the
                                                      // display and goes to no target.
                                                      {K::loadingModel, K::recording, K::transcribing,
                                                       K::recording, K::transcribing, K::pasted, K::idle},
                                                      {{first, QString()}, {second, editor}},
                                                      2},
                                             RaceCase{
                                                 "firstIsDeliveredWhileTheSecondRecords",
                                                 [](Races& t) {
                                                     auto gate = t.holdAnswer(first);
                                                     t.answer(second);
                                                     t.take(0.5);
                                                     t.dictation().toggle();
                                                     ASSERT_TRUE(t.reach(K::recording));
                                                     gate->open();
                                                     ASSERT_TRUE(waitUntil([&] {
                                                         return t.dictation().hasRunningWork() &&
                                                                !gate->hasWaiter();
                                                     }));
                                                     ASSERT_TRUE(waitUntil([&] {
                                                         return logText().contains(
                                                             QStringLiteral(", pasted"));
                                                     }));
                                                     EXPECT_EQ(AppState::shared().dictationState().kind(),
                                                               K::recording);
                                                     t.feed(0.5);
                                                     t.dictation().toggle();
                                                 },
                                                 {K::loadingModel, K::recording, K::transcribing,
                                                  K::recording, K::transcribing, K::pasted, K::idle},
                                                 {{first, QString()}, {second, editor}},
                                                 2},
                                             RaceCase{"escapeOnTheSecondTakeShowsTheFirstAgain",
                                                      [](Races& t) {
                                                          auto gate = t.holdAnswer(first);
                                                          t.take(0.5);
                                                          t.dictation().toggle();
                                                          ASSERT_TRUE(t.reach(K::recording));
                                                          t.dictation().cancel();
                                                          EXPECT_EQ(
                                                              AppState::shared().dictationState().kind(),
                                                              K::transcribing);
                                                          gate->open();
                                                      },
                                                      {K::loadingModel, K::recording, K::transcribing,
                                                       K::recording, K::transcribing, K::pasted, K::idle},
                                                      {{first, editor}},
                                                      1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeTest, DeniedMicrophoneShowsTheSentenceAndRecordsNothing) {
    microphone.grant = false;
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(),
              QStringLiteral("Microphone access denied. Enable it in the system settings → Privacy & "
                             "Security → Microphone."));
    EXPECT_FALSE(controller->recorder().isRecording());
    EXPECT_EQ(controller->session(), std::nullopt);
    EXPECT_EQ(runtime->loads, 0);
}

// MARK: - Loads

// The sound server may be slow to answer: the take's start asks it which input to open, and ducks
// the output, without holding the main thread; the take still records and the volume comes back.
TEST_F(TakeTest, TheStartAsksTheSoundServerOffTheMainThread) {
    std::atomic<int> onMain = 0;
    std::atomic<int> asked = 0;
    QThread* mainThread = QThread::currentThread();
    input.onQuery = [&] {
        ++asked;
        onMain += QThread::currentThread() == mainThread;
    };
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    EXPECT_GT(asked, 0);
    EXPECT_EQ(onMain, 0);
    EXPECT_TRUE(input.isOpen());
    ducker->waitForWork();
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 0.25f);
    controller->cancel();
    ducker->waitForWork();
    EXPECT_FLOAT_EQ(volume.volumes[QStringLiteral("speakers")], 1.0f);
    input.onQuery = nullptr;
}

TEST_F(TakeTest, WarmUpAndATakeShareOneLoad) {
    holdLoads();
    controller->warmUp();
    ASSERT_TRUE(waitUntil([&] { return runtime->loadGate->hasWaiter(); }));
    EXPECT_EQ(kind(), Kind::idle); // the launch load shows nothing
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::loadingModel));
    runtime->loadGate->open();
    ASSERT_TRUE(waitFor(Kind::recording));
    EXPECT_EQ(runtime->loads, 1);
    EXPECT_FALSE(runtime->overlapped);
    controller->cancel();
    settle();
    // The load stays recorded: the next take records at once.
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    EXPECT_EQ(runtime->loads, 1);
    controller->cancel();
}

TEST_F(TakeTest, AFailedLoadIsShownThenTriedAfresh) {
    runtime->loadFailures.push_back(CorvalenError{42, "The model file is damaged."});
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(), QStringLiteral("The model file is damaged."));
    EXPECT_TRUE(logText().contains(QStringLiteral("recording start failed: The model file is damaged.")));
    EXPECT_EQ(controller->session(), std::nullopt);
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    EXPECT_EQ(runtime->loads, 2);
    controller->cancel();
}

TEST_F(TakeTest, LaunchWithoutTheModelInstalledLoadsNothing) {
    useMode(QStringLiteral("parakeet-v2"));
    controller->warmUp();
    settle();
    EXPECT_EQ(runtime->loads, 0);
    EXPECT_TRUE(states.empty());
}

TEST_F(TakeTest, TheCrashMarkerBracketsForcedAcceleratorLoadsOnNewSystemsOnly) {
    for (const char* setting : {"neuralEngine", "auto"}) {
        SCOPED_TRACE(setting);
        controller.reset();
        makeController();
        SystemInfo::setOperatingSystemMajorVersionForTesting(27);
        setPreference(PreferenceKeys::computeUnitsKey, setting);
        holdLoads();
        controller->warmUp();
        ASSERT_TRUE(waitUntil([&] { return runtime->loadGate->hasWaiter(); }));
        EXPECT_EQ(PreferenceKeys::aneLoadAttemptInFlight(), std::string(setting) == "neuralEngine");
        runtime->loadGate->open();
        settle();
        EXPECT_FALSE(
            Preferences::standard().contains(QString::fromLatin1(PreferenceKeys::aneLoadAttemptInFlightKey)));
    }
}

// A failed load may forget only itself: a newer load of the same model, queued behind another
// model's, stays recorded, so a later caller joins it instead of loading beside it.
TEST_F(TakeTest, AFailedLoadForgetsOnlyItselfNotANewerLoadOfTheSameModel) {
    install(ParakeetVersion::v2);
    runtime->countLoadPermits();
    runtime->loadFailures = {std::nullopt, CorvalenError{42, "The archive is damaged."}};
    useMode(QStringLiteral("parakeet-v2"));
    controller->warmUp(); // v2, running
    ASSERT_TRUE(waitUntil([&] { return runtime->loads == 1; }));
    // v3 (it fails), v2 again, v3 again: each queued behind the one before; the last take waits.
    const char* models[] = {"parakeet-v3", "parakeet-v2", "parakeet-v3"};
    for (int i = 0; i < 3; ++i) {
        useMode(QString::fromLatin1(models[i]));
        controller->toggle();
        ASSERT_TRUE(waitFor(Kind::loadingModel));
        if (i < 2)
            controller->cancel();
    }
    runtime->allowLoads(2); // the first v2 load succeeds, the first v3 load fails
    ASSERT_TRUE(waitUntil([&] { return runtime->loads == 3; })); // the second v2 load runs
    controller->warmUp();                                        // v3: must join the queued v3 load
    // A load started beside the running one would reach the runtime within this time.
    EXPECT_FALSE(waitUntil([&] { return runtime->loads > 3; }, 300ms));
    runtime->allowLoads(2);
    ASSERT_TRUE(waitFor(Kind::recording));
    EXPECT_FALSE(runtime->overlapped);
    EXPECT_EQ(runtime->loads, 4);
    controller->cancel();
}

// One family of models in memory at a time: loading one lets the others go.
TEST_F(TakeTest, LoadingOneFamilyUnloadsTheOther) {
    writeText(CohereEngine::folder() / "config.json", "{}");
    writeText(CohereEngine::folder() / "model.safetensors", "weights");
    writeText(CohereEngine::folder() / "tokenizer.model", "pieces");
    warm();
    EXPECT_EQ(controller->parakeetEngine().loadedVersion(), ParakeetVersion::v3);
    EXPECT_FALSE(controller->cohereEngine().isLoaded());

    useMode(QStringLiteral("cohere-transcribe"));
    warm();
    EXPECT_TRUE(controller->cohereEngine().isLoaded());
    EXPECT_FALSE(controller->parakeetEngine().isLoaded());
    EXPECT_EQ(controller->parakeetEngine().loadedVersion(), std::nullopt);

    useMode(QStringLiteral("parakeet-v3"));
    warm();
    EXPECT_EQ(controller->parakeetEngine().loadedVersion(), ParakeetVersion::v3);
    EXPECT_FALSE(controller->cohereEngine().isLoaded());
    EXPECT_EQ(runtime->loads, 2);
    EXPECT_EQ(cohereRuntime->loads.size(), 1u);
}

// A first take on a fresh install waits for its model's download: the percentage the HUD shows
// climbs as the archive arrives instead of sitting at 0 until the load.
TEST_F(TakeTest, ATakeWaitingForItsModelsDownloadShowsTheProgressClimb) {
    FakeHub hub;
    ASSERT_TRUE(hub.isRunning());
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.nemo", 6'000'000);
    // The client hands the body to its writer a megabyte at a time, and counts it then.
    hub.configure({{"throttle", 12'000'000}});
    auto shown = std::make_shared<std::vector<DictationState>>();
    AppState::shared().addStateObserver([shown](const DictationState& state) { shown->push_back(state); });
    useMode(QStringLiteral("parakeet-v2"));

    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording, 10s));
    std::vector<double> progress;
    for (const DictationState& state : *shown)
        if (state.is(Kind::loadingModel) && state.progress())
            progress.push_back(*state.progress());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<double>()) ==
                progress.end())
        << "the shown progress went back or stood still";
    EXPECT_GE(std::count_if(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 1; }), 3);
    EXPECT_TRUE(fs::exists(ModelCatalog::parakeetFolder(ParakeetVersion::v2) / "parakeet-tdt-0.6b-v2.nemo"));
    controller->cancel();
}

// MARK: - The engine of each family

// Whisper is the one family that hears the mode's translation switch and the user's vocabulary
// (as its decoding prompt); an empty mode language leaves the language to the recogniser.
TEST_F(TakeTest, AWhisperTakeCarriesTheModesLanguageTranslationAndTheVocabulary) {
    const ModelRef small = ModelCatalog::shared().resolve(QStringLiteral("small"));
    ASSERT_EQ(small.kind, ModelRef::Case::huggingFace);
    const fs::path folder = ModelCatalog::shared().folder(small);
    writeText(folder / "config.json", "{}");
    writeText(folder / "tokenizer.json", "{}");
    writeText(folder / "model.safetensors", "weights");
    whisperRuntime->results = {
        WhisperResult{QStringLiteral("guten tag"), {{0.0f, 0.5f, QStringLiteral("guten tag")}}}};
    // The double's tokenizer makes each character its own code.
    const auto codes = [](const QString& text) {
        std::vector<int> ids;
        for (QChar c : text)
            ids.push_back(c.unicode());
        return ids;
    };
    using Task = WhisperDecodingOptions::Task;
    const struct {
        const char* name;
        QString language;
        bool translate;
        QStringList vocabulary;
        std::optional<QString> wantedLanguage;
        Task wantedTask;
        std::optional<std::vector<int>> wantedPrompt;
    } cases[] = {
        {"germanTranslatedWithVocabulary",
         QStringLiteral("de"),
         true,
         {QStringLiteral("Kubernetes"), QStringLiteral("Corvalen")},
         QStringLiteral("de"),
         Task::translate,
         codes(QStringLiteral(" Kubernetes, Corvalen"))},
        {"detectedWithoutVocabulary", QString(), false, {}, std::nullopt, Task::transcribe, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useMode(QStringLiteral("small"), QString(), c.language, c.translate);
        Store::shared().settings.vocabulary = c.vocabulary;
        ASSERT_TRUE(Store::shared().saveSettings());
        const std::size_t before = delivery.calls.size();
        toggleTake(0.5);
        ASSERT_TRUE(waitFor(Kind::pasted));
        ASSERT_TRUE(waitFor(Kind::idle));
        ASSERT_EQ(delivery.calls.size(), before + 1);
        EXPECT_EQ(delivery.calls.back().text, QStringLiteral("Guten tag"));
        std::lock_guard lock(whisperRuntime->mutex);
        ASSERT_FALSE(whisperRuntime->transcribed.empty());
        const auto& [sampleCount, options] = whisperRuntime->transcribed.back();
        EXPECT_EQ(sampleCount, 8000u);
        EXPECT_EQ(options.language, c.wantedLanguage);
        EXPECT_EQ(options.task, c.wantedTask);
        EXPECT_EQ(options.promptTokens, c.wantedPrompt);
    }
    EXPECT_EQ(whisperRuntime->transcribed.size(), 2u);
    EXPECT_EQ(whisperRuntime->loads.size(), 1u);
    EXPECT_EQ(runtime->transcriptions, 0);
}

// Cohere Transcribe knows 14 languages and cannot detect one: the mode's code, in any case, picks
// its language, and anything else is heard as English.
TEST_F(TakeTest, ACohereTakeIsTranscribedInTheModesMappedLanguage) {
    writeText(CohereEngine::folder() / "config.json", "{}");
    writeText(CohereEngine::folder() / "model.safetensors", "weights");
    writeText(CohereEngine::folder() / "tokenizer.model", "pieces");
    const struct {
        const char* name;
        QString modeLanguage;
        QString heard;
    } cases[] = {
        {"upperCaseCode", QStringLiteral("FR"), QStringLiteral("fr")},
        {"japanese", QStringLiteral("ja"), QStringLiteral("ja")},
        {"regionalCode", QStringLiteral("pt-BR"), QStringLiteral("en")},
        {"outsideTheSet", QStringLiteral("he"), QStringLiteral("en")},
        {"detectionAsked", QString(), QStringLiteral("en")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useMode(QStringLiteral("cohere-transcribe"), QString(), c.modeLanguage);
        const std::size_t before = delivery.calls.size();
        toggleTake(0.5);
        ASSERT_TRUE(waitFor(Kind::pasted));
        ASSERT_TRUE(waitFor(Kind::idle));
        ASSERT_EQ(delivery.calls.size(), before + 1);
        EXPECT_EQ(delivery.calls.back().text, QStringLiteral("Bonjour"));
        std::lock_guard lock(cohereRuntime->mutex);
        ASSERT_FALSE(cohereRuntime->languages.isEmpty());
        EXPECT_EQ(cohereRuntime->languages.back(), c.heard);
    }
    EXPECT_EQ(cohereRuntime->languages.size(), 5);
    EXPECT_EQ(runtime->transcriptions, 0);
}

// A take abandoned while its model was still queued must not paint its load's progress over the
// next take's loading: only the load the take on screen waits for shows its stages.
TEST_F(TakeTest, OnlyTheLoadTheShownTakeWaitsForShowsItsStages) {
    // The abandoned take's model is not installed; its download is refused at once.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QByteArray hub = "http://127.0.0.1:" + QByteArray::number(probe.serverPort());
    probe.close();
    qputenv("CORVALEN_HUB_ENDPOINT", hub);
    const std::shared_ptr<void> hubCleared(nullptr, [](void*) { qunsetenv("CORVALEN_HUB_ENDPOINT"); });
    auto shown = std::make_shared<std::vector<DictationState>>();
    AppState::shared().addStateObserver([shown](const DictationState& state) { shown->push_back(state); });

    runtime->countLoadPermits();
    controller->warmUp(); // v3, held
    ASSERT_TRUE(waitUntil([&] { return runtime->loads == 1; }));
    useMode(QStringLiteral("parakeet-v2")); // queued behind the warm-up
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::loadingModel));
    controller->cancel();
    useMode(QStringLiteral("parakeet-v3")); // queued behind the abandoned take's load
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::loadingModel));
    const std::size_t newTake = shown->size();

    runtime->allowLoads(2);
    ASSERT_TRUE(waitFor(Kind::recording));
    // The abandoned load did run and report its download while the new take was loading.
    EXPECT_TRUE(logText().contains(QStringLiteral("parakeet downloading+loading")))
        << logText().toStdString();
    for (std::size_t i = newTake; i < shown->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown->at(i).progress(), std::nullopt)
            << "a download's progress was shown for a take that loads "
               "an installed model";
    }
    EXPECT_EQ(shown->back().kind(), Kind::recording);
    EXPECT_EQ(runtime->loads, 2);
    EXPECT_FALSE(runtime->overlapped);
    controller->cancel();
}

// MARK: - A pending coding-agent card

TEST_F(TakeTest, ASpokenAnswerGoesToThePendingCardInsteadOfBeingTyped) {
    AgentBridge::shared().start();
    const std::string id = AgentFiles::newRequestId();
    const nlohmann::json plan = {{"hook_event_name", "PreToolUse"},
                                 {"tool_name", "ExitPlanMode"},
                                 {"tool_input", {{"plan", "1. refactor"}}},
                                 {"cwd", "/work/alpha"}};
    fs::create_directories(Paths::inboxFolder());
    ASSERT_TRUE(AtomicFile::write(Paths::inboxFolder() / (id + ".json"), plan.dump()));
    ASSERT_TRUE(waitUntil([&] { return AgentBridge::shared().pending().size() == 1; }));

    runtime->script({QStringLiteral("ship it"), nullptr});
    toggleTake();
    ASSERT_TRUE(waitFor(Kind::pasted));
    settle();
    EXPECT_TRUE(delivery.calls.empty());
    EXPECT_EQ(readText(AgentFiles::responseFile(Paths::agentFolder(), id)),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
    ASSERT_EQ(takeFolders().size(), 1u);
    EXPECT_EQ(readMeta(takeFolders().front()).result, QStringLiteral("Ship it"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("take ok — .*, answered a Claude card\n"))
                    .match(logText())
                    .hasMatch());
    AgentBridge::shared().stop();
}

// MARK: - Saving

TEST_F(TakeTest, QuittingWaitsForTheSavesUnderWay) {
    holdNextAnswer(QStringLiteral("hello there"));
    toggleTake();
    QCoro::waitFor(controller->waitForSaves());
    ASSERT_EQ(takeFolders().size(), 1u);
    EXPECT_TRUE(fs::exists(takeFolders().front() / "output.wav"));
    EXPECT_TRUE(fs::exists(takeFolders().front() / "meta.json"));
}

TEST_F(TakeTest, AFailedTranscriptionKeepsTheTakeWithEmptyTexts) {
    runtime->script({CorvalenError{9, "The recogniser stopped."}, nullptr});
    toggleTake();
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(), QStringLiteral("The recogniser stopped."));
    settle();
    EXPECT_TRUE(logText().contains(QStringLiteral("take failed: The recogniser stopped.")));
    ASSERT_EQ(takeFolders().size(), 1u);
    const RecordingMeta meta = readMeta(takeFolders().front());
    EXPECT_EQ(meta.rawResult, QString());
    EXPECT_EQ(meta.result, QString());
    EXPECT_EQ(meta.processingTime, 0);
    EXPECT_TRUE(meta.segments.isEmpty());
    EXPECT_TRUE(fs::exists(takeFolders().front() / "output.wav"));
    EXPECT_TRUE(delivery.calls.empty());
}

TEST_F(TakeTest, AFailingSaveIsLoggedAndTheTextIsStillDelivered) {
    // "recordings" is a file, so no take folder can be made.
    fs::remove_all(Paths::recordingsFolder());
    writeText(Paths::recordingsFolder(), "not a folder");
    toggleTake();
    ASSERT_TRUE(waitFor(Kind::pasted));
    settle();
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(logText().count(QStringLiteral("failed to save recording: ")),
              2); // the first save and the retry
}

// The first save fails after making its folder (the audio does not fit); the rewrite after the
// delivery then saves the whole take, and that is the only folder: the take is listed once.
TEST_F(TakeTest, AFirstSaveThatFailsPartWayLeavesOneFolderAfterTheRewrite) {
    auto gate = holdNextAnswer(QStringLiteral("hello there"));
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    speak(1.0); // 32 kB of audio
    FileSizeLimit limit(24 * 1024);
    ASSERT_TRUE(limit.isApplied());
    controller->toggle();
    ASSERT_TRUE(waitUntil([] { return logText().contains(QStringLiteral("failed to save recording: ")); }));
    limit.lift();
    EXPECT_TRUE(takeFolders().empty());
    gate->open();
    ASSERT_TRUE(waitFor(Kind::pasted));
    settle();
    ASSERT_EQ(takeFolders().size(), 1u);
    const fs::path folder = takeFolders().front();
    EXPECT_EQ(fs::file_size(folder / "output.wav"), 44u + 2u * 16000u);
    const RecordingMeta meta = readMeta(folder);
    EXPECT_EQ(meta.rawResult, QStringLiteral("hello there"));
    EXPECT_EQ(meta.result, QStringLiteral("Hello there"));
    EXPECT_EQ(logText().count(QStringLiteral("failed to save recording: ")), 1);
}

TEST_F(TakeTest, ATakeDeletedBeforeTheRewriteIsNotRecreated) {
    auto gate = holdNextAnswer(QStringLiteral("hello there"));
    toggleTake();
    ASSERT_TRUE(waitUntil(
        [&] { return !takeFolders().empty() && fs::exists(takeFolders().front() / "output.wav"); }));
    fs::remove_all(takeFolders().front());
    gate->open();
    ASSERT_TRUE(waitFor(Kind::pasted));
    settle();
    EXPECT_EQ(delivery.calls.size(), 1u);
    EXPECT_TRUE(takeFolders().empty());
    EXPECT_TRUE(logText().contains(QStringLiteral("failed to save recording: ")));
}

// MARK: - Incognito, the watchdog, the cap, the error reset

TEST_F(TakeTest, AnIncognitoTakeLeavesNoTrace) {
    setPreference(PreferenceKeys::incognitoModeKey, true);
    AppState::shared().setLastResult(QStringLiteral("earlier"));
    toggleTake();
    ASSERT_TRUE(waitFor(Kind::pasted));
    ASSERT_TRUE(waitFor(Kind::idle)); // still after 0.9 s
    settle();
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_TRUE(delivery.calls[0].incognito);
    EXPECT_TRUE(takeFolders().empty());
    EXPECT_EQ(AppState::shared().lastResult(), QStringLiteral("earlier"));
    const QString log = logText();
    EXPECT_FALSE(log.contains(QStringLiteral("take ok")));
    EXPECT_FALSE(log.contains(QStringLiteral("prefetched")));
}

TEST_F(TakeTest, TheWatchdogFinishesARecordingLeftRunning) {
    watchdogLimit = 300ms;
    makeController();
    controller->toggle();
    ASSERT_TRUE(waitFor(Kind::recording));
    speak(0.5);
    ASSERT_TRUE(waitFor(Kind::pasted));
    EXPECT_EQ(controller->session(), std::nullopt);
    EXPECT_EQ(delivery.calls.size(), 1u);
}

TEST_F(TakeTest, ATakeCutAtTheCapIsDeliveredThenSaysSo) {
    capSamples = 8000;
    makeController();
    toggleTake(1.0);
    ASSERT_TRUE(waitFor(Kind::pasted));
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(),
              QStringLiteral("Reached the 10-minute recording cap — the end of the take was trimmed."));
    EXPECT_TRUE(logText().contains(QStringLiteral("take hit the 10-minute cap — the tail was trimmed")));
    ASSERT_TRUE(waitFor(Kind::idle, 4s));
}

TEST_F(TakeTest, ACopyOnlyDeliveryShowsItsReasonForTwoAndAHalfSeconds) {
    delivery.copyOnlyReason = QStringLiteral("No window to type into — the text is on the clipboard.");
    toggleTake();
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(errors.back(), delivery.copyOnlyReason);
    const auto shown = DictationController::Clock::now();
    ASSERT_TRUE(waitFor(Kind::idle, 4s));
    EXPECT_GE(DictationController::Clock::now() - shown, 2400ms);
    EXPECT_TRUE(logText().contains(
        QStringLiteral(", clipboard only (No window to type into — the text is on the clipboard.)")));
}

} // namespace
