#pragma once

// A dictation controller over the test PulseAudio server: a pipe-source microphone of the test's
// own (chosen through "inputDeviceUID", so the server's defaults stay as they are), the real
// recorder, ducker, microphone check, store, catalogue, Parakeet engine and clean-up, with the
// scripted speech runtime. The delivery is the test's double, or the real paste when none is given.

#include "Engine/DictationController.h"
#include "Engine/ParakeetEngine.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Store.h"
#include "ScriptedParakeetRuntime.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "TakeFiles.h"

#include <QUuid>

class ServerTake {
public:
    using Kind = DictationState::Kind;

    explicit ServerTake(TranscriptDelivery* delivery = nullptr)
        : mic(TestMicrophone::Options{QStringLiteral("takemic_") +
                                      QUuid::createUuid().toString(QUuid::Id128).left(8)}),
          runtime(std::make_shared<ScriptedParakeetRuntime>()) {
        Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey),
                                    mic.name().toStdString());
        writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v3) /
                      ParakeetEngine::archiveName(ParakeetVersion::v3).toStdString(),
                  "nemo");
        Mode mode = Mode::defaultVoice();
        mode.key = QStringLiteral("test");
        mode.name = QStringLiteral("Test");
        mode.language = QStringLiteral("en");
        mode.voiceModelID = QStringLiteral("parakeet-v3");
        EXPECT_TRUE(Store::shared().save(mode));
        AppState::shared().setActiveModeKey(mode.key);
        // The observer outlives this object until the test drops the shared state.
        AppState::shared().addStateObserver(
            [states = states](const DictationState& state) { states->push_back(state.kind()); });

        DictationController::Services services;
        services.delivery = delivery;
        services.parakeetRuntime = runtime;
        controller = std::make_unique<DictationController>(std::move(services));
    }

    ~ServerTake() {
        EXPECT_TRUE(waitUntil([&] { return !controller->hasRunningWork(); }, std::chrono::seconds(10)));
        controller.reset();
    }

    bool isReady() const { return mic.isLoaded(); }

    static Kind kind() { return AppState::shared().dictationState().kind(); }
    [[nodiscard]] static bool waitFor(Kind wanted,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return waitUntil([&] { return kind() == wanted; }, limit);
    }

    // Loads the model now, so a take records without a loading state.
    void warm() {
        controller->warmUp();
        EXPECT_TRUE(waitUntil([&] { return !controller->hasRunningWork(); }));
        states->clear();
    }

    // Plays a loud tone into the microphone and waits until the recorder has nearly all of it
    // (the resampler and the server's reads may keep a few milliseconds back).
    [[nodiscard]] bool speak(double seconds) {
        const qint64 before = controller->recorder().statsSnapshot().frames;
        if (!mic.write(mic.sine(440, 0.3, seconds)))
            return false;
        const auto wanted = before + static_cast<qint64>(seconds * 16000) - 800;
        return waitUntil([&] { return controller->recorder().statsSnapshot().frames >= wanted; });
    }

    // The states shown, repeats folded.
    std::vector<Kind> shownStates() const {
        std::vector<Kind> shown;
        for (Kind k : *states)
            if (shown.empty() || shown.back() != k)
                shown.push_back(k);
        return shown;
    }

    static std::vector<std::filesystem::path> takeFolders() { return TakeFiles::folders(); }

    // The one take on disk holds the scripted transcript as a delivered take's record does.
    static void expectOneDeliveredTake(const QString& raw, const QString& result) {
        const auto folders = takeFolders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(folders.front() / "output.wav"));
        const RecordingMeta meta = TakeFiles::readMeta(folders.front());
        EXPECT_EQ(meta.rawResult, raw);
        EXPECT_EQ(meta.result, result);
        ASSERT_EQ(meta.segments.size(), 1);
        EXPECT_EQ(meta.segments[0].text, raw);
        EXPECT_EQ(meta.recordingDevice, QStringLiteral("Test Microphone · Virtual"));
        EXPECT_EQ(meta.modelKey, QStringLiteral("parakeet-tdt-0.6b-v3"));
        EXPECT_EQ(meta.modelName, QStringLiteral("parakeet-v3"));
        EXPECT_EQ(meta.modeName, QStringLiteral("Test"));
        EXPECT_EQ(meta.languageSelected, QStringLiteral("en"));
        EXPECT_GT(meta.duration, 0);
        EXPECT_GT(meta.processingTime, 0);
    }

    TestMicrophone mic;
    std::shared_ptr<ScriptedParakeetRuntime> runtime;
    std::unique_ptr<DictationController> controller;
    std::shared_ptr<std::vector<Kind>> states = std::make_shared<std::vector<Kind>>();
};
