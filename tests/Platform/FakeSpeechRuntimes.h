#pragma once

#include "Platform/CohereRuntime.h"
#include "Platform/KokoroRuntime.h"
#include "Platform/ParakeetRuntime.h"
#include "Platform/WhisperRuntime.h"

#include <QStringList>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>

// Scripted doubles of the speech runtimes: they record what the engines ask and answer what the
// test scripts. Loads may be held at a gate so a test can act while a load runs. Loads and
// transcriptions are called from the pool, so the records are guarded.

// Holds a load until the test opens it.
class LoadGate {
public:
    void close() {
        std::lock_guard lock(m_mutex);
        m_open = std::promise<void>();
        m_released = m_open.get_future().share();
        m_closed = true;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            m_open.set_value();
        m_closed = false;
    }
    void pass() {
        std::shared_future<void> released;
        {
            std::lock_guard lock(m_mutex);
            if (!m_closed)
                return;
            released = m_released;
        }
        m_waiting = true;
        released.wait();
    }
    bool hasWaiter() const { return m_waiting; }

private:
    std::mutex m_mutex;
    bool m_closed = false;
    std::promise<void> m_open;
    std::shared_future<void> m_released;
    std::atomic<bool> m_waiting{false};
};

class FakeWhisperRuntime final : public WhisperRuntime {
public:
    struct Recognizer final : WhisperRecognizer, WhisperTokenizer {
        FakeWhisperRuntime* owner;
        bool withTokenizer = true;
        const WhisperTokenizer* tokenizer() const override { return withTokenizer ? this : nullptr; }
        // Every character becomes its code; codes at or above 1000 count as special tokens.
        std::vector<int> encode(const QString& text) const override {
            std::vector<int> ids;
            for (QChar c : text)
                ids.push_back(c == QLatin1Char('#') ? 5000 : c.unicode());
            return ids;
        }
        int specialTokenBegin() const override { return 1000; }
        Result<std::vector<WhisperResult>> transcribe(const std::vector<float>& samples,
                                                      const WhisperDecodingOptions& options) override {
            std::lock_guard lock(owner->mutex);
            owner->transcribed.push_back({samples.size(), options});
            return owner->results;
        }
    };

    bool available = true;
    bool withTokenizer = true;
    std::deque<std::optional<CorvalenError>> loadFailures; // next loads fail with these
    std::vector<WhisperResult> results;
    LoadGate gate;

    std::mutex mutex;
    std::vector<WhisperConfiguration> loads;
    std::vector<std::pair<std::size_t, WhisperDecodingOptions>> transcribed;

    bool isAvailable() const override { return available; }
    Result<std::shared_ptr<WhisperRecognizer>> load(const WhisperConfiguration& configuration) override {
        gate.pass();
        std::lock_guard lock(mutex);
        loads.push_back(configuration);
        if (!loadFailures.empty()) {
            std::optional<CorvalenError> failure = loadFailures.front();
            loadFailures.pop_front();
            if (failure)
                return *failure;
        }
        auto recognizer = std::make_shared<Recognizer>();
        recognizer->owner = this;
        recognizer->withTokenizer = withTokenizer;
        return std::shared_ptr<WhisperRecognizer>(recognizer);
    }
};

class FakeParakeetRuntime final : public ParakeetRuntime {
public:
    struct State final : ParakeetDecoderState {};
    struct Recognizer final : ParakeetRecognizer {
        FakeParakeetRuntime* owner;
        int decoderLayerCount() const override { return 2; }
        Result<std::unique_ptr<ParakeetDecoderState>> makeDecoderState(int layers) const override {
            if (layers != 2)
                return CorvalenError{99, "wrong layer count"};
            return std::unique_ptr<ParakeetDecoderState>(std::make_unique<State>());
        }
        Result<QString> transcribe(const std::vector<float>& samples, ParakeetDecoderState&,
                                   const std::optional<QString>& language) override {
            std::lock_guard lock(owner->mutex);
            owner->transcribed.push_back({samples, language});
            return owner->text;
        }
    };

    bool available = true;
    QString text = QStringLiteral("hello there");
    LoadGate gate;

    std::mutex mutex;
    struct Load {
        std::filesystem::path folder;
        int version;
        ComputeUnits units;
    };
    std::vector<Load> loads;
    std::vector<std::pair<std::vector<float>, std::optional<QString>>> transcribed;

    bool isAvailable() const override { return available; }
    Result<std::shared_ptr<ParakeetRecognizer>> load(const std::filesystem::path& folder, int version,
                                                     ComputeUnits units) override {
        gate.pass();
        std::lock_guard lock(mutex);
        loads.push_back({folder, version, units});
        auto recognizer = std::make_shared<Recognizer>();
        recognizer->owner = this;
        return std::shared_ptr<ParakeetRecognizer>(recognizer);
    }
};

class FakeCohereRuntime final : public CohereRuntime {
public:
    struct Models final : CohereModels {};
    struct Pipeline final : CoherePipeline {
        FakeCohereRuntime* owner;
        Result<std::shared_ptr<CohereModels>> load(const std::filesystem::path& encoder,
                                                   const std::filesystem::path&, const std::filesystem::path&,
                                                   int variant, ComputeUnits units) override {
            owner->gate.pass();
            std::lock_guard lock(owner->mutex);
            owner->loads.push_back({encoder, variant, units});
            return std::shared_ptr<CohereModels>(std::make_shared<Models>());
        }
        Result<CohereTranscription> transcribeLong(const std::vector<float>&, const CohereModels&,
                                                   const QString& language, int maxNewTokens, float penalty,
                                                   int ngram) override {
            std::lock_guard lock(owner->mutex);
            owner->languages << language;
            owner->decoding = {maxNewTokens, penalty, ngram};
            return CohereTranscription{owner->text, 0.25, 0.5};
        }
    };

    bool available = true;
    QString text = QStringLiteral("  bonjour \n");
    CohereMelConfiguration mel;
    LoadGate gate;

    std::mutex mutex;
    struct Load {
        std::filesystem::path folder;
        int variant;
        ComputeUnits units;
    };
    std::vector<Load> loads;
    QStringList languages;
    std::tuple<int, float, int> decoding{};

    bool isAvailable() const override { return available; }
    std::unique_ptr<CoherePipeline> makePipeline(const CohereMelConfiguration& configuration) override {
        mel = configuration;
        auto pipeline = std::make_unique<Pipeline>();
        pipeline->owner = this;
        return pipeline;
    }
};

// A voice that says every character as `samplesPerCharacter` samples of a 440 Hz tone (or what
// `samplesFor` makes), refuses texts longer than `longestText` characters as too long, and fails
// the calls the test scripts. Loads and syntheses may each be held at a gate.
class FakeKokoroRuntime final : public KokoroRuntime {
public:
    struct Voice final : KokoroVoice {
        FakeKokoroRuntime* owner;
        Result<std::vector<float>> synthesize(const std::string& text, double speed,
                                              const std::atomic<bool>* stop) const override {
            owner->synthesisGate.pass();
            std::lock_guard lock(owner->mutex);
            owner->spoken.push_back({text, speed});
            owner->stopFlags.push_back(stop);
            const QString characters = QString::fromStdString(text);
            if (std::size_t(characters.size()) > owner->longestText)
                return CorvalenError{tooManyPhonemesCode, "That text is too long for the voice."};
            if (!owner->synthesisFailures.empty()) {
                std::optional<CorvalenError> failure = owner->synthesisFailures.front();
                owner->synthesisFailures.pop_front();
                if (failure)
                    return *failure;
            }
            if (owner->samplesFor)
                return owner->samplesFor(text);
            std::vector<float> samples(std::size_t(characters.size()) * owner->samplesPerCharacter);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / sampleRate));
            return samples;
        }
    };

    bool available = true;
    std::deque<std::optional<CorvalenError>> loadFailures;      // next loads fail with these
    std::deque<std::optional<CorvalenError>> synthesisFailures; // next syntheses fail with these
    std::size_t longestText = std::size_t(-1);
    std::size_t samplesPerCharacter = 240;
    std::function<std::vector<float>(const std::string&)> samplesFor;
    LoadGate gate;
    LoadGate synthesisGate;

    std::mutex mutex;
    struct Load {
        std::filesystem::path voiceFolder;
        std::filesystem::path phonemeFolder;
        ComputeUnits units;
    };
    std::vector<Load> loads;
    std::vector<std::pair<std::string, double>> spoken;
    std::vector<const std::atomic<bool>*> stopFlags;

    bool isAvailable() const override { return available; }
    Result<std::shared_ptr<const KokoroVoice>> load(const std::filesystem::path& voiceFolder,
                                                    const std::filesystem::path& phonemeFolder,
                                                    ComputeUnits units) override {
        gate.pass();
        std::lock_guard lock(mutex);
        loads.push_back({voiceFolder, phonemeFolder, units});
        if (!loadFailures.empty()) {
            std::optional<CorvalenError> failure = loadFailures.front();
            loadFailures.pop_front();
            if (failure)
                return *failure;
        }
        auto voice = std::make_shared<Voice>();
        voice->owner = this;
        return std::shared_ptr<const KokoroVoice>(voice);
    }

    std::vector<std::string> spokenTexts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& [text, speed] : spoken)
            texts.push_back(text);
        return texts;
    }
};
