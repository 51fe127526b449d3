// Read-aloud through its controller with a scripted voice and an output that plays a buffer only
// when the test says so: chunking, picking the text, refused starts, the reading itself, stops,
// failures and the splitting of text too long for the voice.
#include "Engine/ReadAloud.h"

#include "../Platform/FakeKeyboard.h"
#include "../Platform/FakeSpeechOutput.h"
#include "../Platform/FakeSpeechRuntimes.h"
#include "../Platform/FakeSystemSounds.h"
#include "Harness/TestEnvironment.h"
#include "Platform/SystemInfo.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedCompletion.h"

#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

using namespace std::chrono_literals;
using Kind = DictationState::Kind;

namespace {

QString repeated(const char* piece, int times) {
    return QString::fromUtf8(piece).repeated(times);
}

// QString::size counts UTF-16 units, not visible characters. For example, "e" plus a combining
// accent counts 2 and the toned thumbs-up counts 4.
std::vector<int> lengths(const std::vector<QString>& chunks) {
    std::vector<int> out;
    for (const QString& chunk : chunks)
        out.push_back(int(chunk.size()));
    return out;
}

} // namespace

class ReadAloudTest : public TestEnvironment {
protected:
    // Every test starts with a new scripted voice runtime and a reader built around it.
    void SetUp() override {
        TestEnvironment::SetUp();
        runtime = std::make_shared<FakeKokoroRuntime>();
        makeReader();
    }
    void TearDown() override {
        // Opening both gates lets any load or synthesis still blocked in the thread pool finish.
        // Waiting for the pool then keeps that work from outliving the fakes, and the OS version
        // overrides are reset for later tests.
        runtime->gate.open();
        runtime->synthesisGate.open();
        reader.reset();
        QThreadPool::globalInstance()->waitForDone();
        SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
        SystemInfo::setOperatingSystemMinorVersionForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }

    // This rebuilds the reader around the current runtime, output, trust, sounds and flags. Tests
    // that replace runtime must call it again, and the stall test passes a short stallCheck.
    void makeReader(std::chrono::milliseconds stallCheck = 250ms) {
        reader.reset();
        ReadAloud::Services services;
        services.runtime = runtime;
        services.output = &output;
        services.trust = &trust;
        services.sounds = &sounds;
        services.stallCheck = stallCheck;
        services.isVoiceOnDisk = [this] { return voiceOnDisk; };
        services.captureSelection = [this]() -> QCoro::Task<Paster::Selection> {
            ++captures;
            // When captureRelease is set, the capture stays suspended until the test completes it,
            // which lets a test act while the capture is still running.
            if (captureRelease) {
                // Named: g++ 12 destroys a temporary awaiter twice.
                auto released = captureRelease->operator co_await();
                co_await released;
            }
            // A copy: g++ 12 moves from a member named in co_return.
            Paster::Selection captured = selection;
            co_return captured;
        };
        reader = std::make_unique<ReadAloud>(std::move(services));
        // Each change is recorded together with the isSpeaking value at that moment, so a full
        // reading leaves {true, false}.
        reader->setOnSpeakingChange([this] { speakingChanges.push_back(reader->isSpeaking()); });
    }

    // select() sets a copied selection with no earlier clipboard text.
    void select(const QString& text) { selection = {text, std::nullopt}; }

    // Plays each buffer as it comes until the reading has ended.
    bool playToTheEnd() {
        // Each poll plays at most one queued buffer. The method returns false if the reading is
        // still going after 10 s.
        return waitFor(
            [this] {
                output.playNext();
                return !reader->isSpeaking();
            },
            10000);
    }

    static void setPreference(const char* key, Preferences::Json value) {
        Preferences::standard().set(QString::fromLatin1(key), std::move(value));
    }

    // The "read aloud: …" lines of the application log, in order, without that prefix.
    static std::vector<std::string> readAloudLines() {
        std::vector<std::string> lines;
        std::istringstream log(appLog());
        for (std::string line; std::getline(log, line);) {
            const std::size_t at = line.find("read aloud: ");
            if (at != std::string::npos)
                lines.push_back(line.substr(at + 12));
        }
        return lines;
    }

    static bool logged(const std::string& line) {
        const std::vector<std::string> lines = readAloudLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static bool loggedStarting(const std::string& prefix) {
        for (const std::string& line : readAloudLines())
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    FakeSpeechOutput output;
    FakeInputTrust trust;
    FakeSystemSounds sounds;
    std::shared_ptr<FakeKokoroRuntime> runtime;
    bool voiceOnDisk = true;
    Paster::Selection selection;
    std::optional<SharedCompletion<bool>> captureRelease;
    int captures = 0;
    std::vector<bool> speakingChanges;
    std::unique_ptr<ReadAloud> reader;
};

TEST_F(ReadAloudTest, TextIsCutIntoSentencesAndWordsAndMergedWithinTheBudget) {
    // With a budget of 240: 1000 x's give four cuts of 240 and 40 left over. 150 + 1 + 60 = 211
    // fits, but 150 + 1 + 150 = 301 does not. The 120 words make 599 characters, split 239, 239
    // and 119, because the spaces at the cuts are dropped.
    const QString sentence150 = repeated("a", 149) + QStringLiteral(".");
    const QString sentence60 = repeated("b", 59) + QStringLiteral(".");
    const QString words600 = repeated("word ", 120).trimmed(); // 599 characters
    const struct {
        const char* name;
        QString text;
        std::vector<int> lengths;
    } rows[] = {
        {"two short sentences share one chunk", QStringLiteral("Hello there. How are you?"), {25}},
        {"a long sentence without spaces is cut at the budget",
         repeated("x", 1000),
         {240, 240, 240, 240, 40}},
        {"two sentences of 150 stay apart", sentence150 + QStringLiteral(" ") + sentence150, {150, 150}},
        {"150 and 60 merge into 211", sentence150 + QStringLiteral(" ") + sentence60, {211}},
        {"words are cut at the last space that fits", words600, {239, 239, 119}},
        {"nothing to read", QString(), {}},
        {"only line breaks", QStringLiteral("\n\r\n\n"), {}},
        // A letter with its accent and a toned emoji count as one character each.
        {"user-perceived characters", repeated("e\u0301", 239) + QStringLiteral("👍🏽"), {239 * 2 + 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<QString> chunks = ReadAloud::chunks(row.text, 240);
        EXPECT_EQ(lengths(chunks), row.lengths);
        for (const QString& chunk : chunks)
            EXPECT_EQ(chunk, chunk.trimmed()) << "no chunk starts or ends with a space";
    }
}

TEST_F(ReadAloudTest, SentenceEndsAndLineBreaksDecideWhereChunksMayMerge) {
    const struct {
        const char* name;
        QString text;
        int budget;
        std::vector<QString> chunks;
    } rows[] = {
        {"a full stop inside a word ends nothing",
         QStringLiteral("see example.com now. Next one"),
         20,
         {QStringLiteral("see example.com now."), QStringLiteral("Next one")}},
        {"each line is a sentence, merged back with single spaces",
         QStringLiteral("one\ntwo\r\nthree\u2028four"),
         240,
         {QStringLiteral("one two three four")}},
        {"lines that do not fit together stay apart",
         QStringLiteral("first line\nsecond line"),
         12,
         {QStringLiteral("first line"), QStringLiteral("second line")}},
        {"an ellipsis before a space ends a sentence",
         QStringLiteral("Wait… now?! Go"),
         6,
         {QStringLiteral("Wait…"), QStringLiteral("now?!"), QStringLiteral("Go")}},
        {"tabs and no-break spaces are trimmed, inner spaces kept",
         QStringLiteral("\t\u00a0two  spaces\t"),
         240,
         {QStringLiteral("two  spaces")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadAloud::chunks(row.text, row.budget), row.chunks);
    }
}

TEST_F(ReadAloudTest, TheSelectionWinsOverTheClipboardEvenWhenBlank) {
    using Text = std::optional<QString>;
    const struct {
        const char* name;
        Text copied;
        Text existing;
        Text expected;
    } rows[] = {
        {"selection", QStringLiteral(" Selected\n"), QStringLiteral("clip"), QStringLiteral(" Selected\n")},
        {"nothing selected: the clipboard", std::nullopt, QStringLiteral("clip"), QStringLiteral("clip")},
        {"a blank selection never falls back", QStringLiteral(" \n\t"), QStringLiteral("clip"), std::nullopt},
        {"a blank clipboard", std::nullopt, QStringLiteral("\n"), std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadAloud::textToRead(row.copied, row.existing), row.expected);
    }
}

// Each refusal runs twice. With the indicator on, the sentence becomes the error state and no
// sound plays. With it off, the state stays idle and a single Beep plays. In every case the
// sentence is logged and no voice load is attempted.
TEST_F(ReadAloudTest, RefusedStartsShowTheirSentenceOrBeepWithTheIndicatorOff) {
    enum class Setup {
        version264,
        version265,
        voiceMissing,
        untrusted,
        secureInput,
        nothingSelected,
        imageCopied
    };
    const struct {
        const char* name;
        Setup setup;
        const char* sentence;
    } rows[] = {
        {"26.4", Setup::version264,
         "Read aloud is off on Linux 26.4–26.5 — a Linux bug crashes it. 26.6 fixes it."},
        {"26.5", Setup::version265,
         "Read aloud is off on Linux 26.4–26.5 — a Linux bug crashes it. 26.6 fixes it."},
        {"voice missing", Setup::voiceMissing, "Voice not downloaded — install Kokoro under Models."},
        {"untrusted", Setup::untrusted, "Accessibility permission needed to copy the selection."},
        {"secure input", Setup::secureInput, "Secure input is active — click somewhere else first."},
        {"nothing selected, empty clipboard", Setup::nothingSelected, "Select some text first."},
        {"a copy without text, text on the clipboard before", Setup::imageCopied, "Select some text first."},
    };
    for (const bool indicator : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (indicator ? ", indicator on" : ", indicator off"));
            clearAppLog();
            sounds.played.clear();
            AppState::shared().setDictationState(DictationState::idle());
            setPreference(PreferenceKeys::recordingViewEnabledKey, indicator);
            // Only minor versions 4 and 5 trigger the version refusal; every other row uses 0.
            SystemInfo::setOperatingSystemMinorVersionForTesting(row.setup == Setup::version264   ? 4
                                                                 : row.setup == Setup::version265 ? 5
                                                                                                  : 0);
            voiceOnDisk = row.setup != Setup::voiceMissing;
            trust.trusted = row.setup != Setup::untrusted;
            trust.secureInput = row.setup == Setup::secureInput;
            trust.requests = 0;
            // A copy that produced an empty text while the clipboard held text before behaves like
            // an empty selection, because a copied text never falls back to the clipboard.
            selection = row.setup == Setup::imageCopied
                            ? Paster::Selection{QString(), QStringLiteral("earlier")}
                            : Paster::Selection{};
            const int capturesBefore = captures;

            reader->toggle();
            ASSERT_TRUE(waitFor([&] { return logged(row.sentence); }));
            EXPECT_FALSE(reader->isSpeaking());
            EXPECT_EQ(AppState::shared().dictationState(),
                      indicator ? DictationState::error(QString::fromUtf8(row.sentence))
                                : DictationState::idle());
            EXPECT_EQ(sounds.names(), indicator ? QStringList() : QStringList{QStringLiteral("Beep")});
            EXPECT_EQ(trust.requests, row.setup == Setup::untrusted ? 1 : 0);
            // Only the two "nothing to read" rows get as far as capturing, so the version, voice,
            // trust and secure-input checks all come before the capture.
            const bool captured = row.setup == Setup::nothingSelected || row.setup == Setup::imageCopied;
            EXPECT_EQ(captures - capturesBefore, captured ? 1 : 0);
            EXPECT_TRUE(runtime->loads.empty());
        }
    }
    // No refused start ever reports speaking.
    EXPECT_TRUE(speakingChanges.empty());
}

TEST_F(ReadAloudTest, DuringATakeAStartIsIgnoredWithALogLineOnly) {
    // In each of these dictation states a start writes only its log line and leaves the state as
    // it was; no capture is ever made.
    for (const DictationState& state : {DictationState::loadingModel(), DictationState::recording({}),
                                        DictationState::transcribing(), DictationState::postProcessing()}) {
        clearAppLog();
        AppState::shared().setDictationState(state);
        select(QStringLiteral("Hello."));
        reader->toggle();
        EXPECT_EQ(readAloudLines(), std::vector<std::string>{"ignored — dictation in progress"});
        EXPECT_EQ(AppState::shared().dictationState(), state);
        EXPECT_FALSE(reader->isSpeaking());
    }
    EXPECT_EQ(captures, 0);
}

// The error shown returns to idle 2.5 s later, unless something else was shown meanwhile.
TEST_F(ReadAloudTest, AShownFailureClearsAfterTwoAndAHalfSecondsUnlessReplaced) {
    voiceOnDisk = false;
    reader->toggle();
    const DictationState shown =
        DictationState::error(QStringLiteral("Voice not downloaded — install Kokoro under Models."));
    EXPECT_EQ(AppState::shared().dictationState(), shown);
    // At 2.2 s the error is still shown, and it must be idle within one more second.
    QTest::qWait(2200);
    EXPECT_EQ(AppState::shared().dictationState(), shown);
    EXPECT_TRUE(waitFor([] { return AppState::shared().dictationState().is(Kind::idle); }, 1000));

    reader->toggle();
    const DictationState other = DictationState::error(QStringLiteral("Something else"));
    // A different state shown during the wait must survive past the 2.5 s mark.
    AppState::shared().setDictationState(other);
    QTest::qWait(2800);
    EXPECT_EQ(AppState::shared().dictationState(), other);
}

TEST_F(ReadAloudTest, TheSelectionIsReadChunkByChunkThenDone) {
    setPreference(PreferenceKeys::readAloudSpeedKey, 1.2);
    // The text is 200 + 1 + 150 + 1 + 100 = 452 characters. The first two sentences together make
    // 351, over the 240 budget, so there are three chunks.
    const QString first = repeated("a", 199) + QStringLiteral(".");
    const QString second = repeated("b", 149) + QStringLiteral("?");
    const QString third = repeated("c", 99) + QStringLiteral(".");
    select(first + QStringLiteral(" ") + second + QStringLiteral("\n") + third);

    reader->toggle();
    // Two buffers wait unplayed. The 50 ms pause shows the third chunk is not synthesized until a
    // buffer has been heard, which the mostWaiting of 2 later confirms.
    ASSERT_TRUE(waitFor([this] { return output.waiting() == 2; }));
    EXPECT_TRUE(reader->isSpeaking());
    // Two buffers wait: the third chunk waits for the first to be heard.
    QTest::qWait(50);
    EXPECT_EQ(runtime->spokenTexts().size(), 2u);
    ASSERT_TRUE(playToTheEnd());

    EXPECT_EQ(runtime->spokenTexts(),
              (std::vector<std::string>{first.toStdString(), second.toStdString(), third.toStdString()}));
    for (const auto& [text, speed] : runtime->spoken)
        EXPECT_FLOAT_EQ(float(speed), 1.2f);
    EXPECT_EQ(output.scheduled.size(), 3u);
    // The fake voice gives samplesPerCharacter samples per character, so the first 200-character
    // chunk yields 200 × that many samples.
    EXPECT_EQ(output.scheduled[0].size(), 200u * runtime->samplesPerCharacter);
    EXPECT_EQ(output.mostWaiting, 2u);
    // One output start serves all three chunks.
    EXPECT_EQ(output.starts, 1);
    EXPECT_EQ(speakingChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(runtime->loads[0].voiceFolder, ModelCatalog::kokoroDirs()[0]);
    EXPECT_EQ(runtime->loads[0].phonemeFolder, ModelCatalog::kokoroDirs()[1]);

    const std::vector<std::string> lines = readAloudLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "452 chars → 3 chunks (selection)");
    EXPECT_EQ(lines[1].rfind("voice ready in ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("synthesized 3 chunks, 4 s of audio in ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "done");
    EXPECT_TRUE(AppState::shared().dictationState().is(Kind::idle));

    // The voice stays loaded for the next reading.
    reader->toggle();
    ASSERT_TRUE(playToTheEnd());
    EXPECT_EQ(runtime->loads.size(), 1u);
}

TEST_F(ReadAloudTest, NothingSelectedReadsTheClipboard) {
    selection = {std::nullopt, QStringLiteral("From the clipboard.")};
    // "From the clipboard." is 19 characters.
    reader->toggle();
    ASSERT_TRUE(playToTheEnd());
    EXPECT_TRUE(logged("19 chars → 1 chunks (clipboard)"));
    EXPECT_EQ(runtime->spokenTexts(), std::vector<std::string>{"From the clipboard."});
}

TEST_F(ReadAloudTest, TheShortcutAgainDuringTheCaptureStopsAndNothingIsRead) {
    // The capture is held open so the second toggle lands while it is still running.
    captureRelease.emplace();
    select(QStringLiteral("Never read."));
    reader->toggle();
    ASSERT_TRUE(waitFor([this] { return captures == 1; }));
    reader->toggle();
    EXPECT_TRUE(logged("stopped"));
    captureRelease->complete(true);
    // Once released, the capture still logs its count, but nothing is synthesized and speaking is
    // never turned on.
    EXPECT_TRUE(waitFor([] { return logged("11 chars → 1 chunks (selection)"); }));
    QTest::qWait(100);
    EXPECT_FALSE(reader->isSpeaking());
    EXPECT_TRUE(runtime->spokenTexts().empty());
    EXPECT_TRUE(speakingChanges.empty());
}

// Escape, the shortcut again, a take starting, and a change of output all end a reading at once;
// the synthesis under way is told to stop and its late result is thrown away.
TEST_F(ReadAloudTest, AnEndDuringSynthesisSilencesAndDropsTheLateChunk) {
    // Each row uses a fresh runtime and reader. With the synthesis gate closed, the first chunk's
    // synthesis blocks, and every action must end the reading before that synthesis returns.
    const struct {
        const char* name;
        std::function<void(ReadAloud&, FakeSpeechOutput&)> act;
        const char* reason;
    } rows[] = {
        {"stop", [](ReadAloud& r, FakeSpeechOutput&) { r.stop(); }, "stopped"},
        {"toggle", [](ReadAloud& r, FakeSpeechOutput&) { r.toggle(); }, "stopped"},
        {"output changed", [](ReadAloud&, FakeSpeechOutput& o) { o.changeConfiguration(); },
         "output device changed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearAppLog();
        runtime = std::make_shared<FakeKokoroRuntime>();
        makeReader();
        runtime->synthesisGate.close();
        const std::size_t scheduledBefore = output.scheduled.size();
        speakingChanges.clear();
        // 13 + 1 + 300 characters make three chunks: the sentence, then the x's cut into 240 and
        // 60.
        select(QStringLiteral("One sentence. ") + repeated("x", 300));
        reader->toggle();
        ASSERT_TRUE(waitFor([this] { return runtime->synthesisGate.hasWaiter() && reader->isSpeaking(); }))
            << appLog();
        row.act(*reader, output);
        EXPECT_FALSE(reader->isSpeaking());
        EXPECT_FALSE(output.started);
        EXPECT_TRUE(logged(row.reason));
        // Opening the gate lets the first synthesis finish. Its stop flag must be set, it must not
        // be scheduled, and no second chunk must start.
        runtime->synthesisGate.open();
        ASSERT_TRUE(waitFor([this] { return runtime->spokenTexts().size() == 1; }));
        {
            std::lock_guard lock(runtime->mutex);
            EXPECT_TRUE(runtime->stopFlags[0] && runtime->stopFlags[0]->load())
                << "the voice was told to stop";
        }
        QTest::qWait(150);
        EXPECT_EQ(runtime->spokenTexts().size(), 1u) << "no further chunk";
        EXPECT_EQ(output.scheduled.size(), scheduledBefore) << "the late chunk is not played";
        EXPECT_FALSE(loggedStarting("synthesized"));
        EXPECT_EQ(speakingChanges, (std::vector<bool>{true, false}));
    }
    // While idle, a change of output does nothing.
    clearAppLog();
    // While idle, neither a change of output nor stop() writes a line.
    output.changeConfiguration();
    reader->stop();
    EXPECT_TRUE(readAloudLines().empty());
}

TEST_F(ReadAloudTest, FailuresOfVoiceOutputOrChunkEndTheReadingWithOneSentence) {
    // The text is 200 + 1 + 100 = 301 characters, so two chunks. A load or output failure ends the
    // reading at 0 of 2, and a failing second synthesis ends it at 1 of 2. The state then shows
    // one generic sentence, and the voice's own message goes only to the log.
    enum class Failing { load, output, secondChunk };
    const struct {
        const char* name;
        Failing failing;
        const char* line;
    } rows[] = {
        {"voice load", Failing::load, "failed after 0/2 chunks — The voice files are damaged."},
        {"output start", Failing::output, "failed after 0/2 chunks — No sound output is available."},
        {"second chunk", Failing::secondChunk, "failed after 1/2 chunks — The voice stumbled."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearAppLog();
        runtime = std::make_shared<FakeKokoroRuntime>();
        makeReader();
        // Clears the output failure left by the previous row.
        output.startFailure.reset();
        if (row.failing == Failing::load)
            runtime->loadFailures.push_back(CorvalenError{23, "The voice files are damaged."});
        if (row.failing == Failing::output)
            output.startFailure = CorvalenError{30, "No sound output is available."};
        if (row.failing == Failing::secondChunk)
            runtime->synthesisFailures = {std::nullopt, CorvalenError{5, "The voice stumbled."}};
        select(repeated("a", 199) + QStringLiteral(". ") + repeated("b", 100));
        reader->toggle();
        ASSERT_TRUE(waitFor([] { return logged("failed"); }));
        EXPECT_TRUE(logged(row.line));
        EXPECT_FALSE(reader->isSpeaking());
        EXPECT_EQ(AppState::shared().dictationState(),
                  DictationState::error(QStringLiteral("Couldn’t read that aloud.")));
        EXPECT_EQ(speakingChanges.back(), false);

        // The next reading tries again, loading the voice anew when its load failed.
        output.startFailure.reset();
        reader->toggle();
        ASSERT_TRUE(playToTheEnd());
        EXPECT_TRUE(logged("done"));
        // The voice is reloaded only after a failed load; after the other failures the loaded
        // voice is reused.
        EXPECT_EQ(runtime->loads.size(), row.failing == Failing::load ? 2u : 1u);
    }
}

// A reading started while the voice still loads waits for that same load.
TEST_F(ReadAloudTest, AReadingStartedDuringTheLoadSharesIt) {
    // The first reading is stopped while its load is blocked. The second reading must wait on that
    // same load instead of starting another, and only "Second." is spoken.
    runtime->gate.close();
    select(QStringLiteral("First."));
    reader->toggle();
    ASSERT_TRUE(waitFor([this] { return runtime->gate.hasWaiter(); }));
    reader->stop();
    select(QStringLiteral("Second."));
    reader->toggle();
    ASSERT_TRUE(waitFor([this] { return reader->isSpeaking(); }));
    runtime->gate.open();
    ASSERT_TRUE(playToTheEnd());
    EXPECT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(runtime->spokenTexts(), std::vector<std::string>{"Second."});
}

TEST_F(ReadAloudTest, TheLoadIsMarkedOnlyWhereAnAcceleratorLoadCouldCrash) {
    // The in-flight mark is checked while the load is blocked at the gate. Only "neuralEngine" on
    // version 27 sets it, and it is cleared once the reading is done. "auto" and "neuralEngine"
    // both load with all units, while "cpuAndGPU" loads with the CPU only.
    const struct {
        const char* name;
        int version;
        const char* setting;
        bool marked;
        ComputeUnits units;
    } rows[] = {
        {"auto on 26", 26, "auto", false, ComputeUnits::all},
        {"accelerator forced on 27", 27, "neuralEngine", true, ComputeUnits::all},
        {"CPU chosen on 27", 27, "cpuAndGPU", false, ComputeUnits::cpuOnly},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SystemInfo::setOperatingSystemMajorVersionForTesting(row.version);
        setPreference(PreferenceKeys::computeUnitsKey, row.setting);
        runtime = std::make_shared<FakeKokoroRuntime>();
        makeReader();
        runtime->gate.close();
        select(QStringLiteral("Hi."));
        reader->toggle();
        ASSERT_TRUE(waitFor([this] { return runtime->gate.hasWaiter(); }));
        EXPECT_EQ(PreferenceKeys::aneLoadAttemptInFlight(), row.marked);
        runtime->gate.open();
        ASSERT_TRUE(playToTheEnd());
        EXPECT_FALSE(PreferenceKeys::aneLoadAttemptInFlight());
        ASSERT_EQ(runtime->loads.size(), 1u);
        EXPECT_EQ(runtime->loads[0].units, row.units);
    }
}

// Text too long for one pass is split (40-character pieces under 80 characters, else halves)
// and tried again, three splits deep at most.
TEST_F(ReadAloudTest, TextTooLongForTheVoiceIsSplitAtMostThreeTimes) {
    // 48 words of four letters and 47 spaces make 239 characters.
    const QString words = repeated("abcd ", 48).trimmed(); // 239 characters
    const struct {
        const char* name;
        std::size_t longest;
        bool read;
        std::vector<int> spokenLengths;
        // Every attempt is recorded, including pieces the voice refused. For example, with a
        // longest text of 60: 239 is refused, then 119, and its two 59-character quarters are
        // spoken. Each cut drops a space, so 4 × 59 = 236 characters are heard.
        std::size_t heard; // characters said: the spaces at the cuts are not
    } rows[] = {
        {"halves fit", 120, true, {239, 119, 119}, 238},
        {"quarters fit", 60, true, {239, 119, 59, 59, 119, 59, 59}, 236},
        {"under 80 characters, pieces of 40 fit",
         40,
         true,
         {239, 119, 59, 39, 19, 59, 39, 19, 119, 59, 39, 19, 59, 39, 19},
         232},
        {"a fourth split is never tried", 35, false, {239, 119, 59, 39}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearAppLog();
        runtime = std::make_shared<FakeKokoroRuntime>();
        runtime->longestText = row.longest;
        makeReader();
        output.scheduled.clear();
        select(words);
        reader->toggle();
        ASSERT_TRUE(waitFor(
            [this] {
                // Buffers are played as they arrive while waiting for the reading to end in either
                // way.
                output.playNext();
                return logged("done") || logged("failed");
            },
            10000));
        std::vector<int> spoken;
        for (const std::string& text : runtime->spokenTexts())
            spoken.push_back(int(text.size()));
        EXPECT_EQ(spoken, row.spokenLengths);
        if (row.read) {
            ASSERT_EQ(output.scheduled.size(), 1u) << "the pieces play as one chunk";
            EXPECT_EQ(output.scheduled[0].size(), row.heard * runtime->samplesPerCharacter);
        } else {
            EXPECT_TRUE(logged("failed after 0/1 chunks — That text is too long for the voice."));
        }
    }
}

TEST_F(ReadAloudTest, APlayerThatNeverDrainsGivesUp) {
    // With a 1 ms stall check and no buffer ever played, the reader gives up after the two chunks
    // it may queue, and no third chunk is synthesized.
    makeReader(1ms);
    select(QStringLiteral("One. Two. Three.") + repeated(" word", 100));
    reader->toggle();
    ASSERT_TRUE(waitFor([] { return logged("stalled"); }, 10000));
    EXPECT_TRUE(logged("playback stalled after 2 chunks — giving up"));
    EXPECT_TRUE(logged("Couldn’t play that back."));
    EXPECT_FALSE(reader->isSpeaking());
    EXPECT_EQ(runtime->spokenTexts().size(), 2u);
}

// Loud chunks are scaled to a peak of exactly 1; a sample that is not a number plays as silence
// and takes no part in the peak.
TEST_F(ReadAloudTest, SamplesAreScaledToAPeakOfOneAndNonNumbersSilenced) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> voice;
        std::vector<float> played;
    } rows[] = {
        {"quiet enough", {0.5f, -1.0f, 0.25f}, {0.5f, -1.0f, 0.25f}},
        {"too loud", {0.5f, 2.0f, -4.0f}, {0.125f, 0.5f, -1.0f}},
        {"not a number", {0.5f, nan, -0.25f}, {0.5f, 0.0f, -0.25f}},
        {"infinite and loud", {inf, 3.0f, -inf, -1.5f}, {0.0f, 1.0f, 0.0f, -0.5f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = output.scheduled.size();
        // The voice returns the row's samples for any text.
        runtime->samplesFor = [&row](const std::string&) { return row.voice; };
        select(QStringLiteral("Hi."));
        reader->toggle();
        ASSERT_TRUE(playToTheEnd());
        ASSERT_EQ(output.scheduled.size(), before + 1);
        EXPECT_EQ(output.scheduled.back(), row.played);
    }
}

TEST_F(ReadAloudTest, TheSpeedPreferenceIsReadAtEachReading) {
    const struct {
        const char* name;
        Preferences::Json stored;
        double speed;
    } rows[] = {
        {"a number", 0.8, 0.8},
        {"text", "1.3", 1.0},
        {"zero", 0, 1.0},
        {"negative", -1.2, 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setPreference(PreferenceKeys::readAloudSpeedKey, row.stored);
        select(QStringLiteral("Hi."));
        reader->toggle();
        ASSERT_TRUE(playToTheEnd());
        EXPECT_FLOAT_EQ(float(runtime->spoken.back().second), float(row.speed));
    }
}
