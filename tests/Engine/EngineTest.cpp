/*
 * Exercises WhisperEngine, ParakeetEngine and CohereEngine against FakeHub and scriptable
 * runtimes, checking loading, downloading, reload rules, cancellation and transcription. Each test
 * builds its engines over shared_ptr runtimes that it scripts through fields such as available,
 * loadFailures, results and text. It then inspects the loads and transcribed calls that the
 * runtime records. The fixture owns a running FakeHub, a HubModelDownloader and a stages vector
 * that recordStages callbacks fill in order, so several loads in one test append to the same
 * vector unless it is cleared. runTask drives a coroutine to its Result, while the cancellation
 * tests start the task themselves, wait on the runtime's LoadGate and cancel while the load is
 * blocked there.
 */
#include "Engine/CohereEngine.h"
#include "Engine/ComputePolicy.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/WhisperEngine.h"
#include "Engine/WhisperModelFiles.h"
#include "Harness/FakeHub.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Platform/FakeSpeechRuntimes.h"
#include "Platform/HubModelDownloader.h"
#include "Platform/SystemInfo.h"
#include "State/ModelCatalog.h"
#include "Support/CancelledError.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

namespace {

using Json = nlohmann::json;

// Fixture shared by every test. TearDown clears the operating-system version override, so a test
// that sets it cannot carry it into the next test.
class EngineTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Stops the test at setup when the hub is not running, since the download checks depend on
        // the hub's requests and files.
        ASSERT_TRUE(hub.isRunning());
    }
    void TearDown() override {
        SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }
    // Writes the compute-units preference. Engines read it at load time, so a change takes effect
    // on the next ensureLoaded, not on a model that is already loaded.
    static void setCompute(const char* value) {
        Preferences::standard().set(QString::fromLatin1(PreferenceKeys::computeUnitsKey), value);
    }
    // A complete Whisper folder as the downloader leaves it.
    static void writeWhisperFolder(const std::filesystem::path& folder) {
        writeText(folder / "config.json", "{}");
        writeText(folder / "tokenizer.json", "{}");
        // The weights hold the seven-byte text "weights", so a later size of 1000 bytes shows that
        // the hub's copy replaced them.
        writeText(folder / "model.safetensors", "weights");
    }
    // Shared by every recordStages callback in a test. Tests clear it between phases so that they
    // compare only the newest load's stages.
    std::vector<LoadStage> stages;
    // The lambda captures this, so it must not outlive the fixture. Each call returns a new
    // callback that appends to the same vector.
    std::function<void(LoadStage)> recordStages() {
        return [this](LoadStage stage) { stages.push_back(stage); };
    }

    FakeHub hub;
    HubModelDownloader downloader;
    // Built from a repo and a variant. smallFolder derives the on-disk location from both under
    // the models folder.
    const ModelRef small =
        ModelRef::huggingFace(QStringLiteral("openai/whisper"), QStringLiteral("openai_whisper-small"));
    std::filesystem::path smallFolder() const {
        return WhisperModelFiles::folder(Paths::modelsFolder(), small.repo, small.variant);
    }
};

// Until a family's runtime is in the build, a load says so and does nothing else: no request to
// the hub, no folder made.
TEST_F(EngineTest, MissingRuntimeFailsEveryFamilyBeforeTouchingFiles) {
    // Each runtime reports itself unavailable. Every engine must check this before any download,
    // any stage report or any folder creation.
    auto whisperRuntime = std::make_shared<FakeWhisperRuntime>();
    whisperRuntime->available = false;
    auto parakeetRuntime = std::make_shared<FakeParakeetRuntime>();
    parakeetRuntime->available = false;
    auto cohereRuntime = std::make_shared<FakeCohereRuntime>();
    cohereRuntime->available = false;
    WhisperEngine whisper(whisperRuntime, &downloader);
    ParakeetEngine parakeet(parakeetRuntime, &downloader);
    // CohereEngine takes no downloader; fetching goes through the static CohereEngine::download
    // instead.
    CohereEngine cohere(cohereRuntime);

    // All three loads run to completion while the array is initialised, so every result exists
    // before the checks and the stages vector covers all three loads.
    struct Case {
        const char* family;
        Result<void> result;
    } cases[] = {
        {"Whisper", runTask(whisper.ensureLoaded(small, recordStages()))},
        {"Parakeet",
         runTask(parakeet.ensureLoaded(ParakeetVersion::v3, ModelCatalog::parakeetFolder(ParakeetVersion::v3),
                                       recordStages()))},
        {"Cohere", runTask(cohere.ensureLoaded(recordStages()))},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.family;
        // Code 8 and this sentence are what SpeechRuntimes::unavailable produces for a family. A
        // later test feeds the same error in as a load failure.
        EXPECT_EQ(c.result.error().code, 8) << c.family;
        EXPECT_EQ(c.result.error().sentence,
                  std::string(c.family) +
                      " models can’t run on this computer yet — choose another model for this mode.");
    }
    EXPECT_TRUE(stages.empty());
    EXPECT_TRUE(hub.requests().empty());
    // Even the shared models folder stays absent, which shows that no engine creates directories
    // before the runtime check.
    EXPECT_FALSE(std::filesystem::exists(Paths::modelsFolder()));
}

TEST_F(EngineTest, WhisperRefusesOtherFamiliesAndMissingFolders) {
    // The runtime is available here, so each refusal below comes from the engine's own checks on
    // the model reference.
    WhisperEngine engine(std::make_shared<FakeWhisperRuntime>(), &downloader);
    struct Case {
        const char* name;
        ModelRef ref;
        int code;
        std::string sentence;
    } cases[] = {
        {"parakeet", ModelRef::parakeet(ParakeetVersion::v2), 5,
         "Parakeet and Cohere models are handled by their own engines."},
        {"cohere", ModelRef::cohere(), 5, "Parakeet and Cohere models are handled by their own engines."},
        {"missing local folder", ModelRef::localFolder("/nowhere/model"), 3,
         "Model folder not found: /nowhere/model"},
    };
    // Other families get code 5 with one shared sentence. A local folder that does not exist gets
    // code 3, with the path in the sentence.
    for (const Case& c : cases) {
        Result<void> result = runTask(engine.ensureLoaded(c.ref, {}));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
        EXPECT_EQ(result.error().sentence, c.sentence) << c.name;
    }
    // transcribe before any successful load fails with code 2. The failed loads above leave the
    // engine unloaded.
    Result<TranscriptionOutput> unloaded = runTask(engine.transcribe({0.0f}, {}, false, {}));
    ASSERT_FALSE(unloaded.ok());
    EXPECT_EQ(unloaded.error(), (CorvalenError{2, "Speech model not loaded yet."}));
}

TEST_F(EngineTest, WhisperDownloadsOnFirstLoadAndReloadsOnlyWhenUnitsChange) {
    // The small checkpoint holds 50,000 bytes of weights and is fetched because no folder exists
    // yet.
    hub.addWhisperCheckpoint("openai/whisper-small", "", 50'000);
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    WhisperEngine engine(runtime, &downloader);

    ASSERT_TRUE(runTask(engine.ensureLoaded(small, recordStages())).ok());
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages.front(), LoadStage::downloading(0));
    EXPECT_EQ(stages.back(), LoadStage::optimizing());
    EXPECT_TRUE(WhisperModelFiles::isComplete(smallFolder()));
    ASSERT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(runtime->loads[0].modelFolder, smallFolder());
    // With the default compute setting, the audio encoder gets all units and prefill stays on CPU
    // only.
    EXPECT_EQ(runtime->loads[0].audioEncoderUnits, ComputeUnits::all);
    EXPECT_EQ(runtime->loads[0].prefillUnits, ComputeUnits::cpuOnly);

    // Warm: nothing reported, nothing loaded, no request.
    stages.clear();
    hub.clearRequests();
    // The repeated call finds the model loaded with the same units and returns without a stage, a
    // load or a request.
    ASSERT_TRUE(runTask(engine.ensureLoaded(small, recordStages())).ok());
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(runtime->loads.size(), 1u);

    // Changing the setting makes the loaded units stale, so the engine reloads from the folder it
    // already has.
    setCompute("cpuAndGPU");
    ASSERT_TRUE(runTask(engine.ensureLoaded(small, recordStages())).ok());
    ASSERT_EQ(runtime->loads.size(), 2u);
    // cpuAndGPU reaches the text decoder. The only stage is optimizing because the folder is
    // already complete.
    EXPECT_EQ(runtime->loads[1].textDecoderUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(stages, std::vector<LoadStage>{LoadStage::optimizing()});
    EXPECT_TRUE(hub.requests().empty()) << "a complete folder needs no network";
}

TEST_F(EngineTest, WhisperFetchesABrokenModelAgainAtMostOncePerRun) {
    hub.addWhisperCheckpoint("openai/whisper-small", "", 1000);
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    WhisperEngine engine(runtime, &downloader);
    // A complete folder already exists, so the first load goes straight to the runtime. The
    // 1000-byte checkpoint is fetched only after that load fails.
    writeWhisperFolder(smallFolder());
    const CorvalenError corrupt{42, "model is corrupt"};

    // First failure: one error line, the folder goes, a fresh download is loaded.
    runtime->loadFailures = {corrupt};
    ASSERT_TRUE(runTask(engine.ensureLoaded(small, {})).ok());
    EXPECT_NE(appLog().find("model load failed (model is corrupt) — re-downloading"), std::string::npos);
    // 1000 bytes rather than the seven bytes of "weights" proves that the folder was replaced.
    EXPECT_EQ(readText(smallFolder() / "model.safetensors").size(), 1000u)
        << "the hub's copy replaced the broken one";
    EXPECT_EQ(runtime->loads.size(), 2u);

    // Later in the same run the model breaks again: the error is shown, nothing is fetched.
    engine.unload();
    runtime->loadFailures = {corrupt};
    hub.clearRequests();
    Result<void> again = runTask(engine.ensureLoaded(small, {}));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), corrupt);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(WhisperModelFiles::isComplete(smallFolder())) << "the files stay for the next run";
    EXPECT_FALSE(engine.isLoaded());

    // The allowance is each model's own: another broken model still gets its fresh copy.
    hub.addWhisperCheckpoint("openai/whisper-base", "", 1000);
    const ModelRef base =
        ModelRef::huggingFace(QStringLiteral("openai/whisper"), QStringLiteral("openai_whisper-base"));
    const std::filesystem::path baseFolder =
        WhisperModelFiles::folder(Paths::modelsFolder(), base.repo, base.variant);
    writeWhisperFolder(baseFolder);
    runtime->loadFailures = {corrupt};
    // The base model has an allowance of its own, so its first corrupt load is followed by a fresh
    // 1000-byte copy and a successful load.
    ASSERT_TRUE(runTask(engine.ensureLoaded(base, {})).ok());
    EXPECT_EQ(readText(baseFolder / "model.safetensors").size(), 1000u);
}

// A missing runtime or a cancel would fail the same way after a fresh download: the files stay
// and nothing is fetched.
TEST_F(EngineTest, WhisperKeepsTheModelWhenALoadFailsForAReasonADownloadCannotMend) {
    // The checkpoint is offered, so any re-download would succeed. The assertions show that
    // neither failure below attempts one.
    hub.addWhisperCheckpoint("openai/whisper-small", "", 1000);
    struct Case {
        const char* name;
        CorvalenError failure;
    } cases[] = {
        {"runtime missing (code 8)", SpeechRuntimes::unavailable("Whisper")},
        {"cancelled inside the runtime", CancelledError::make()},
    };
    // Each case builds a new engine and runtime, so loaded state and recorded loads start empty
    // for every case.
    for (const Case& c : cases) {
        auto runtime = std::make_shared<FakeWhisperRuntime>();
        WhisperEngine engine(runtime, &downloader);
        // The seven-byte weights are rewritten in each case, so the check below sees "weights"
        // only if the failure left the files alone.
        writeWhisperFolder(smallFolder());
        runtime->loadFailures = {c.failure};
        Result<void> result = runTask(engine.ensureLoaded(small, {}));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.failure) << c.name;
        EXPECT_EQ(readText(smallFolder() / "model.safetensors"), "weights") << c.name;
        // A single recorded load means the engine neither retried nor reloaded after the failure.
        EXPECT_EQ(runtime->loads.size(), 1u) << c.name;
        EXPECT_FALSE(engine.isLoaded()) << c.name;
    }
    EXPECT_TRUE(hub.requests().empty());
    // Neither failure writes the re-download line that the corrupt-model path logs.
    EXPECT_EQ(appLog().find("re-downloading"), std::string::npos);
}

TEST_F(EngineTest, WhisperCancelledLoadKeepsTheFilesAndNothingLoaded) {
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    WhisperEngine engine(runtime, &downloader);
    writeWhisperFolder(smallFolder());
    CancelToken cancel;
    // A closed gate holds the runtime's load until the gate opens, letting the test cancel while
    // the runtime is inside the load.
    runtime->gate.close();
    std::optional<Result<void>> result;
    // The coroutine stores the result when ensureLoaded finishes. The local task keeps it alive
    // for the rest of the test body.
    auto load = [&]() -> QCoro::Task<> { result = co_await engine.ensureLoaded(small, {}, cancel); };
    auto task = load();
    // Waits up to 5000 ms for the load to reach the gate, so the cancel lands during the runtime's
    // work and not before it starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runtime->gate.hasWaiter(); }, 5000));
    // Cancelling before opening the gate means the runtime returns into a load that is already
    // cancelled.
    cancel.cancel();
    runtime->gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(CancelledError::matches(result->error()));
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_TRUE(WhisperModelFiles::isComplete(smallFolder()));
    // Exactly one runtime load shows that a cancellation is not treated as a broken model and
    // triggers no re-download.
    EXPECT_EQ(runtime->loads.size(), 1u);
}

namespace {

// Collects the units field of each recorded load, for runtimes whose load records name that field
// units, as the Parakeet and Cohere ones do.
template <typename Loads>
std::vector<ComputeUnits> unitsOf(const Loads& loads) {
    std::vector<ComputeUnits> units;
    for (const auto& load : loads)
        units.push_back(load.units);
    return units;
}

} // namespace

// The units recorded are those each model was loaded with, so a setting changed during the load
// makes the next load happen.
TEST_F(EngineTest, UnitsChangedDuringALoadCauseTheNextLoad) {
    auto whisperRuntime = std::make_shared<FakeWhisperRuntime>();
    auto parakeetRuntime = std::make_shared<FakeParakeetRuntime>();
    auto cohereRuntime = std::make_shared<FakeCohereRuntime>();
    WhisperEngine whisper(whisperRuntime, &downloader);
    ParakeetEngine parakeet(parakeetRuntime, &downloader);
    CohereEngine cohere(cohereRuntime);
    // Every family finds its files already present, so each load goes straight to the runtime
    // without a download.
    writeWhisperFolder(smallFolder());
    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    writeText(folder / "parakeet-tdt-0.6b-v3.nemo", "archive");
    writeText(CohereEngine::folder() / "config.json", "{}");
    writeText(CohereEngine::folder() / "tokenizer.model", "spm");
    writeText(CohereEngine::folder() / "model.safetensors", "weights");

    // Binds each family's gate, its load call and readers for its loaded and recorded units, so
    // one loop runs the same scenario for all three families.
    struct Case {
        std::string family;
        LoadGate& gate;
        std::function<QCoro::Task<Result<void>>()> load;
        std::function<std::optional<ComputeUnits>()> loadedUnits;
        std::function<std::vector<ComputeUnits>()> unitsOfLoads;
        // The units the reload must use once the setting is cpuAndGPU. The Whisper audio encoder
        // takes cpuAndGPU, while Parakeet and Cohere map the setting to cpuOnly.
        ComputeUnits afterChange;
    };
    Case cases[] = {
        {"whisper", whisperRuntime->gate, [&] { return whisper.ensureLoaded(small, {}); },
         [&] { return whisper.loadedUnits(); },
         [&] {
             std::vector<ComputeUnits> units;
             for (const WhisperConfiguration& load : whisperRuntime->loads)
                 units.push_back(load.audioEncoderUnits);
             return units;
         },
         ComputeUnits::cpuAndGPU},
        {"parakeet", parakeetRuntime->gate,
         [&] { return parakeet.ensureLoaded(ParakeetVersion::v3, folder, {}); },
         [&] { return parakeet.loadedUnits(); }, [&] { return unitsOf(parakeetRuntime->loads); },
         ComputeUnits::cpuOnly},
        {"cohere", cohereRuntime->gate, [&] { return cohere.ensureLoaded({}); },
         [&] { return cohere.loadedUnits(); }, [&] { return unitsOf(cohereRuntime->loads); },
         ComputeUnits::cpuOnly},
    };
    for (Case& c : cases) {
        // Each case starts from auto, which loads every family with all units here.
        setCompute("auto");
        c.gate.close();
        std::optional<Result<void>> result;
        auto run = [&]() -> QCoro::Task<> { result = co_await c.load(); };
        auto task = run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.gate.hasWaiter(); }, 5000)) << c.family;
        // The setting changes while the load waits at the gate. The finished load must still
        // report the units it started with.
        setCompute("cpuAndGPU");
        c.gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000)) << c.family;
        ASSERT_TRUE(result->ok()) << c.family;
        // loadedUnits gives all, the value read when the load began. The next ensureLoaded
        // therefore sees a mismatch with cpuAndGPU and loads again.
        EXPECT_EQ(c.loadedUnits(), ComputeUnits::all) << c.family;
        ASSERT_TRUE(runTask(c.load()).ok()) << c.family;
        // Two loads are recorded: all from the first, then afterChange from the reload that the
        // stale units caused.
        EXPECT_EQ(c.unitsOfLoads(), (std::vector<ComputeUnits>{ComputeUnits::all, c.afterChange}))
            << c.family;
    }
}

TEST_F(EngineTest, WhisperDecodingOptionsAndVocabularyPrompt) {
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    WhisperEngine engine(runtime, &downloader);
    writeWhisperFolder(smallFolder());
    ASSERT_TRUE(runTask(engine.ensureLoaded(small, {})).ok());
    // The runtime is given two results. Every case expects both in its output, their texts joined
    // by one space with their own outer spaces kept, giving " Hello world ".
    runtime->results = {
        WhisperResult{QStringLiteral(" Hello"), {WhisperSegment{0.0f, 1.5f, QStringLiteral(" Hello")}}},
        WhisperResult{QStringLiteral("world "), {WhisperSegment{1.5f, 2.25f, QStringLiteral("world ")}}}};

    // Turns a string into its character codes, the form that the expected prompt tokens take in
    // this test.
    auto codes = [](const char* text) {
        std::vector<int> ids;
        for (const char* c = text; *c; ++c)
            ids.push_back(*c);
        return ids;
    };
    // An empty language leaves language unset, and a set language is passed through even with
    // translate. Vocabulary becomes a prompt with a leading space and ", " between the words, so A
    // and B give " A, B"; for "C#" the expected ids show the "#" removed.
    struct Case {
        const char* name;
        QString language;
        bool translate;
        QStringList vocabulary;
        std::optional<QString> expectedLanguage;
        WhisperDecodingOptions::Task expectedTask;
        std::optional<std::vector<int>> expectedPrompt;
    } cases[] = {
        {"detect and transcribe",
         {},
         false,
         {},
         std::nullopt,
         WhisperDecodingOptions::Task::transcribe,
         std::nullopt},
        {"translate whatever the language",
         QStringLiteral("de"),
         true,
         {},
         QStringLiteral("de"),
         WhisperDecodingOptions::Task::translate,
         std::nullopt},
        {"two words",
         {},
         false,
         {QStringLiteral("A"), QStringLiteral("B")},
         std::nullopt,
         WhisperDecodingOptions::Task::transcribe,
         codes(" A, B")},
        {"special tokens dropped",
         {},
         false,
         {QStringLiteral("C#")},
         std::nullopt,
         WhisperDecodingOptions::Task::transcribe,
         codes(" C")},
    };
    for (const Case& c : cases) {
        Result<TranscriptionOutput> output =
            runTask(engine.transcribe({0.1f, 0.2f}, c.language, c.translate, c.vocabulary));
        ASSERT_TRUE(output.ok()) << c.name;
        // transcribed records each call together with its decoding options; back() is the call
        // just made.
        const WhisperDecodingOptions& options = runtime->transcribed.back().second;
        EXPECT_EQ(options.language, c.expectedLanguage) << c.name;
        EXPECT_EQ(options.task, c.expectedTask) << c.name;
        EXPECT_EQ(options.promptTokens, c.expectedPrompt) << c.name;
        // usePrefillPrompt is on whether or not a vocabulary prompt exists.
        EXPECT_TRUE(options.usePrefillPrompt) << c.name;
        // The rest of the decoding table is the same for every take.
        EXPECT_FALSE(options.verbose) << c.name;
        EXPECT_EQ(options.temperature, 0.0f) << c.name;
        EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f) << c.name;
        EXPECT_EQ(options.temperatureFallbackCount, 5) << c.name;
        EXPECT_EQ(options.sampleLength, 224) << c.name;
        EXPECT_EQ(options.topK, 5) << c.name;
        EXPECT_TRUE(options.usePrefillCache) << c.name;
        EXPECT_EQ(options.detectLanguage, std::nullopt) << c.name;
        EXPECT_FALSE(options.skipSpecialTokens) << c.name;
        EXPECT_FALSE(options.withoutTimestamps) << c.name;
        EXPECT_FALSE(options.wordTimestamps) << c.name;
        EXPECT_EQ(options.maxInitialTimestamp, std::nullopt) << c.name;
        EXPECT_EQ(options.maxWindowSeek, std::nullopt) << c.name;
        EXPECT_TRUE(options.clipTimestamps.empty()) << c.name;
        EXPECT_EQ(options.windowClipTime, 1.0f) << c.name;
        EXPECT_EQ(options.prefixTokens, std::nullopt) << c.name;
        EXPECT_FALSE(options.suppressBlank) << c.name;
        EXPECT_EQ(options.suppressTokens, std::nullopt) << c.name;
        EXPECT_EQ(options.compressionRatioThreshold, 2.4f) << c.name;
        EXPECT_EQ(options.logProbThreshold, -1.0f) << c.name;
        EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f) << c.name;
        EXPECT_EQ(options.noSpeechThreshold, 0.6f) << c.name;
        EXPECT_EQ(options.concurrentWorkerCount, 0) << c.name;
        EXPECT_TRUE(options.voiceActivityChunking) << c.name;
        EXPECT_EQ(output.value().text, QStringLiteral(" Hello world ")) << c.name;
        // Segments list the end before the start: WhisperSegment{0.0, 1.5} becomes {1.5, 0.0}, the
        // same order the Parakeet and Cohere checks use.
        EXPECT_EQ(output.value().segments,
                  (QList<RecordingMeta::Segment>{{1.5, 0.0, QStringLiteral(" Hello")},
                                                 {2.25, 1.5, QStringLiteral("world ")}}));
    }
}

// The first load fetches the archive, and its progress climbs while it arrives instead of
// staying at 0 for the whole download.
TEST_F(EngineTest, ParakeetStagesAndDownloadOnFirstLoad) {
    // A 6,000,000-byte archive that matches the pattern, plus a README that the download must
    // leave out.
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 6'000'000);
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "README.md", "readme");
    // The client hands the body to its writer a megabyte at a time, and counts it then.
    hub.configure({{"throttle", 12'000'000}});
    auto runtime = std::make_shared<FakeParakeetRuntime>();
    ParakeetEngine engine(runtime, &downloader);
    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);

    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v3, folder, recordStages())).ok());
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages.front(), LoadStage::downloading(0));
    EXPECT_EQ(stages.back(), LoadStage::optimizing());
    // Drops the final optimizing stage, so only download progress remains to check.
    const std::vector<LoadStage> download(stages.begin(), stages.end() - 1);
    int between = 0;
    // From the second entry on, each stage must be downloading, with a fraction strictly larger
    // than the one before. between counts the fractions that lie strictly between 0 and 1.
    for (std::size_t i = 1; i < download.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(download[i].kind, LoadStage::Case::downloading);
        EXPECT_GT(download[i].fraction, download[i - 1].fraction);
        between += download[i].fraction > 0 && download[i].fraction < 1;
    }
    // The archive arrives in six throttled megabytes; several must show on their way to 1.
    EXPECT_GE(between, 3);
    EXPECT_EQ(download.back(), LoadStage::downloading(1));
    EXPECT_EQ(std::filesystem::file_size(folder / "parakeet-tdt-0.6b-v3.nemo"), 6'000'000u);
    // Only the archive is fetched; the repo's other file stays behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "README.md"));

    // Present: two optimizing stages and no request.
    engine.unload();
    stages.clear();
    hub.clearRequests();
    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v3, folder, recordStages())).ok());
    EXPECT_EQ(stages, (std::vector<LoadStage>{LoadStage::optimizing(), LoadStage::optimizing()}));
    EXPECT_TRUE(hub.requests().empty());

    // Another version drops the loaded one first.
    const std::filesystem::path v2 = ModelCatalog::parakeetFolder(ParakeetVersion::v2);
    writeText(v2 / "parakeet-tdt-0.6b-v2.nemo", "archive");
    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v2, v2, {})).ok());
    EXPECT_EQ(engine.loadedVersion(), ParakeetVersion::v2);
    // The runtime receives the version as a plain number, 2 for ParakeetVersion::v2.
    EXPECT_EQ(runtime->loads.back().version, 2);
}

TEST_F(EngineTest, ParakeetReloadsWhenTheRuleChangesOnVersion27) {
    // On version 27 the default setting loads Parakeet on CPU only, and neuralEngine then asks for
    // all units. The changed rule therefore forces a second load.
    SystemInfo::setOperatingSystemMajorVersionForTesting(27);
    auto runtime = std::make_shared<FakeParakeetRuntime>();
    ParakeetEngine engine(runtime, &downloader);
    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    writeText(folder / "parakeet-tdt-0.6b-v3.nemo", "archive");
    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v3, folder, {})).ok());
    setCompute("neuralEngine");
    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v3, folder, {})).ok());
    ASSERT_EQ(runtime->loads.size(), 2u);
    EXPECT_EQ(runtime->loads[0].units, ComputeUnits::cpuOnly);
    EXPECT_EQ(runtime->loads[1].units, ComputeUnits::all);
}

TEST_F(EngineTest, ParakeetPadsShortTakesAndPassesKnownLanguages) {
    auto runtime = std::make_shared<FakeParakeetRuntime>();
    ParakeetEngine engine(runtime, &downloader);
    // Before a load, transcribe fails with code 4 and a Parakeet-specific sentence, distinct from
    // Whisper's code 2.
    Result<TranscriptionOutput> unloaded = runTask(engine.transcribe({0.5f}, {}));
    ASSERT_FALSE(unloaded.ok());
    EXPECT_EQ(unloaded.error(), (CorvalenError{4, "Parakeet model not loaded yet."}));

    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    writeText(folder / "parakeet-tdt-0.6b-v3.nemo", "archive");
    ASSERT_TRUE(runTask(engine.ensureLoaded(ParakeetVersion::v3, folder, {})).ok());
    // At 16,000 samples per second, a take shorter than one second is padded with zeros to 16000
    // samples. 8000 samples become 16000, yet the segment ends at 0.5 s, the unpadded length;
    // 24000 samples pass unchanged and end at 1.5 s.
    struct Case {
        const char* name;
        std::size_t samples;
        QString language;
        std::size_t expectedSamples;
        std::optional<QString> expectedHint;
        double expectedEnd;
    } cases[] = {
        {"half a second", 8000, QStringLiteral("DE"), 16000, QStringLiteral("de"), 0.5},
        {"exactly one second", 16000, QStringLiteral("ja"), 16000, std::nullopt, 1.0},
        {"longer", 24000, {}, 24000, std::nullopt, 1.5},
    };
    for (const Case& c : cases) {
        Result<TranscriptionOutput> output =
            runTask(engine.transcribe(std::vector<float>(c.samples, 0.25f), c.language));
        ASSERT_TRUE(output.ok()) << c.name;
        // The hint is lowercased for a language that is passed on, so "DE" gives "de". "ja" and an
        // empty language give no hint.
        const auto& [samples, hint] = runtime->transcribed.back();
        EXPECT_EQ(samples.size(), c.expectedSamples) << c.name;
        // The last sample shows the padding: zero for a padded take, the original 0.25 otherwise.
        EXPECT_EQ(samples.back(), c.samples < 16000 ? 0.0f : 0.25f) << c.name;
        EXPECT_EQ(hint, c.expectedHint) << c.name;
        EXPECT_EQ(output.value().segments,
                  (QList<RecordingMeta::Segment>{{c.expectedEnd, 0.0, QStringLiteral("hello there")}}))
            << c.name;
    }
    // When the runtime returns no text, even a padded 100-sample take yields empty text and no
    // segments.
    runtime->text.clear();
    Result<TranscriptionOutput> empty = runTask(engine.transcribe(std::vector<float>(100, 0.0f), {}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().text.isEmpty());
    EXPECT_TRUE(empty.value().segments.isEmpty());
}

TEST_F(EngineTest, CohereLoadsOnlyAnInstalledModel) {
    auto runtime = std::make_shared<FakeCohereRuntime>();
    CohereEngine engine(runtime);
    // Checked right after construction, before any load: the runtime already holds 128 mel bands
    // and a 160-sample hop.
    EXPECT_EQ(runtime->mel.melBands, 128);
    EXPECT_EQ(runtime->mel.hopLength, 160);

    writeText(CohereEngine::folder() / "config.json", "{}");
    // The index names two shards and only the first exists. isInstalled is therefore false, and
    // the load fails with code 6 without reaching the runtime.
    writeText(
        CohereEngine::folder() / "model.safetensors.index.json",
        R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})");
    writeText(CohereEngine::folder() / "model-00001-of-00002.safetensors", "w");
    EXPECT_FALSE(CohereEngine::isInstalled()) << "a shard named by the index is missing";
    Result<void> missing = runTask(engine.ensureLoaded(recordStages()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              (CorvalenError{6, "Cohere Transcribe isn’t downloaded — install it under Models."}));
    EXPECT_TRUE(runtime->loads.empty());

    writeText(CohereEngine::folder() / "model-00002-of-00002.safetensors", "w");
    // Both shards exist now, but installation also needs a tokenizer file. tokenizer.json here and
    // tokenizer.model elsewhere in this file each satisfy it.
    EXPECT_FALSE(CohereEngine::isInstalled()) << "the weights are whole but the tokenizer is missing";
    writeText(CohereEngine::folder() / "tokenizer.json", "{}");
    ASSERT_TRUE(runTask(engine.ensureLoaded(recordStages())).ok());
    // An installed model reports only optimizing; ensureLoaded has no downloader to fetch with.
    EXPECT_EQ(stages, std::vector<LoadStage>{LoadStage::optimizing()});
    ASSERT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(runtime->loads[0].folder, CohereEngine::folder());
    EXPECT_EQ(runtime->loads[0].variant, 0);
    stages.clear();
    // Already loaded with unchanged units, so there is no stage and no new runtime load.
    ASSERT_TRUE(runTask(engine.ensureLoaded(recordStages())).ok());
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(runtime->loads.size(), 1u);

    // 32000 samples at 16 kHz give one segment from 0.0 to 2.0 s.
    Result<TranscriptionOutput> output =
        runTask(engine.transcribe(std::vector<float>(32000, 0.0f), QStringLiteral("fr")));
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output.value().text, QStringLiteral("bonjour"));
    EXPECT_EQ(output.value().segments,
              (QList<RecordingMeta::Segment>{{2.0, 0.0, QStringLiteral("bonjour")}}));
    EXPECT_EQ(runtime->decoding, std::make_tuple(108, 1.1f, 3));
    // The log line carries the language and the runtime's encoder and decoder times.
    EXPECT_NE(appLog().find("cohere fr: encoder 250ms, decoder 500ms"), std::string::npos);

    // Text that is only whitespace counts as silence: the output is trimmed to empty and carries
    // no segment.
    runtime->text = QStringLiteral(" \n\t");
    Result<TranscriptionOutput> silent =
        runTask(engine.transcribe(std::vector<float>(100, 0.0f), QStringLiteral("en")));
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.value().text.isEmpty());
    EXPECT_TRUE(silent.value().segments.isEmpty());
}

// A load cancelled while the runtime works ends in the cancellation: what it loaded is dropped,
// no stage follows and no ready line is written; the next load goes through and says so.
TEST_F(EngineTest, ParakeetAndCohereDropALoadCancelledWhileTheRuntimeWorks) {
    auto parakeetRuntime = std::make_shared<FakeParakeetRuntime>();
    auto cohereRuntime = std::make_shared<FakeCohereRuntime>();
    ParakeetEngine parakeet(parakeetRuntime, &downloader);
    CohereEngine cohere(cohereRuntime);
    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    writeText(folder / "parakeet-tdt-0.6b-v3.nemo", "archive");
    writeText(CohereEngine::folder() / "config.json", "{}");
    writeText(CohereEngine::folder() / "tokenizer.model", "spm");
    writeText(CohereEngine::folder() / "model.safetensors", "weights");

    struct Case {
        std::string family;
        LoadGate& gate;
        std::function<QCoro::Task<Result<void>>(CancelToken)> load;
        std::function<bool()> isLoaded;
    };
    Case cases[] = {
        {"parakeet", parakeetRuntime->gate,
         [&](CancelToken cancel) {
             return parakeet.ensureLoaded(ParakeetVersion::v3, folder, recordStages(), cancel);
         },
         [&] { return parakeet.isLoaded(); }},
        {"cohere", cohereRuntime->gate,
         [&](CancelToken cancel) { return cohere.ensureLoaded(recordStages(), cancel); },
         [&] { return cohere.isLoaded(); }},
    };
    for (Case& c : cases) {
        CancelToken cancel;
        c.gate.close();
        std::optional<Result<void>> result;
        auto run = [&]() -> QCoro::Task<> { result = co_await c.load(cancel); };
        auto task = run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.gate.hasWaiter(); }, 5000)) << c.family;
        // stagesBefore holds what the load reported up to the gate, so equality below means
        // nothing was reported after the cancel.
        const std::size_t stagesBefore = stages.size();
        cancel.cancel();
        c.gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000)) << c.family;
        ASSERT_FALSE(result->ok()) << c.family;
        EXPECT_TRUE(CancelledError::matches(result->error())) << c.family;
        EXPECT_FALSE(c.isLoaded()) << c.family;
        EXPECT_EQ(stages.size(), stagesBefore) << c.family;
        // Only a load that completes writes the ready line, which starts with the lowercase family
        // name used here.
        EXPECT_EQ(appLog().find(c.family + " ready in"), std::string::npos) << c.family;

        // A fresh token lets the same engine load again. "ready in 0s" is the elapsed time as the
        // log writes it for a load this quick.
        ASSERT_TRUE(runTask(c.load(CancelToken{})).ok()) << c.family;
        EXPECT_TRUE(c.isLoaded()) << c.family;
        EXPECT_NE(appLog().find(c.family + " ready in 0s"), std::string::npos) << c.family;
    }
}

TEST_F(EngineTest, CohereLanguagesFallBackToEnglish) {
    struct Case {
        const char* mode;
        const char* expected;
    } cases[] = {{"en", "en"}, {"EN", "en"}, {"en-GB", "en"}, {"ja", "ja"}, {"", "en"}, {"he", "en"}};
    for (const Case& c : cases)
        EXPECT_EQ(CohereEngine::languageFor(QString::fromLatin1(c.mode)), QString::fromLatin1(c.expected))
            << c.mode;
    // Cohere lists fourteen codes and none is empty, so the empty case above reaches "en" only by
    // fallback. Parakeet lists 28 codes.
    EXPECT_EQ(CohereEngine::supportedLanguageCodes().size(), 14);
    EXPECT_FALSE(CohereEngine::supportedLanguageCodes().contains(QString()));
    EXPECT_EQ(ParakeetEngine::supportedLanguageCodes().size(), 28);
}

TEST_F(EngineTest, CohereBelowVersion15RefusesLoadAndDownload) {
    // Version 14 is below the requirement, so both the load and the static download fail with code
    // 7 before any request.
    SystemInfo::setOperatingSystemMajorVersionForTesting(14);
    CohereEngine engine(std::make_shared<FakeCohereRuntime>());
    const CorvalenError needs{7, "Cohere Transcribe needs Linux 15 or later."};
    Result<void> load = runTask(engine.ensureLoaded({}));
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error(), needs);
    Result<void> download = runTask(CohereEngine::download({}, {}, &downloader));
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error(), needs);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(EngineTest, CohereDownloadProgressNeverReachesOne) {
    const std::string repo = "CohereLabs/cohere-transcribe-03-2026";
    hub.addFile(repo, "config.json", "{}");
    hub.addFile(repo, "tokenizer.model", "spm");
    hub.addPatternFile(repo, "model.safetensors", 300'000);
    // The repo is gated on the token "tok", so a download without it is refused with a sentence
    // asking the user to accept the terms.
    hub.configure({{"gated", {{repo, "tok"}}}});

    Result<void> refused = runTask(CohereEngine::download({}, {}, &downloader));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().sentence.find("accept the model’s terms"), std::string::npos);

    // Sets the token in the process environment, where the downloader is expected to find HF_TOKEN
    // for the gated repo.
    setenv("HF_TOKEN", "tok", 1);
    std::vector<double> fractions;
    Result<void> fetched =
        runTask(CohereEngine::download([&](double f) { fractions.push_back(f); }, {}, &downloader));
    ASSERT_TRUE(fetched.ok()) << fetched.error().sentence;
    EXPECT_TRUE(CohereEngine::isInstalled());
    EXPECT_TRUE(std::filesystem::exists(CohereEngine::folder() / "tokenizer.model"));
    ASSERT_FALSE(fractions.empty());
    // Progress is capped at 0.99: the last report equals it and no report goes higher, even though
    // every file arrived.
    EXPECT_DOUBLE_EQ(fractions.back(), 0.99);
    EXPECT_LE(*std::max_element(fractions.begin(), fractions.end()), 0.99);
}

} // namespace
