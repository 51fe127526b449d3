#include "Engine/ReadAloud.h"

#include "Engine/ComputePolicy.h"
#include "Engine/HotkeyManager.h"
#include "Platform/InputTrust.h"
#include "Platform/SpeechOutput.h"
#include "Platform/SpeechRuntimes.h"
#include "Platform/SystemInfo.h"
#include "Platform/SystemSounds.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/Async.h"
#include "Support/AtEnd.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include <QTextBoundaryFinder>
#include <QTimer>
#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {

constexpr int chunkBudget = 240;
constexpr int stallChecks = 240;
constexpr auto errorShownFor = 2500ms;

std::unique_ptr<ReadAloud>& sharedInstance() {
    static std::unique_ptr<ReadAloud> instance;
    return instance;
}

qint64 millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// The text as user-perceived characters: a letter with its accents, an emoji with its modifiers
// and "\r\n" are one each.
std::vector<QString> graphemes(const QString& text) {
    std::vector<QString> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result.push_back(text.mid(start, end - start));
        start = end;
    }
    return result;
}

QString joined(const std::vector<QString>& characters, std::size_t from, std::size_t to) {
    QString text;
    for (std::size_t i = from; i < to; ++i)
        text += characters[i];
    return text;
}

bool isNewline(const QString& character) {
    static const QStringList newlines = {
        QStringLiteral("\n"),   QStringLiteral("\v"),     QStringLiteral("\f"),     QStringLiteral("\r"),
        QStringLiteral("\r\n"), QStringLiteral("\u0085"), QStringLiteral("\u2028"), QStringLiteral("\u2029")};
    return newlines.contains(character);
}

bool isWhitespace(const QString& character) {
    return !character.isEmpty() && character.front().isSpace();
}

bool endsSentence(const QString& character) {
    return character == QLatin1String(".") || character == QLatin1String("!") ||
           character == QLatin1String("?") || character == QStringLiteral("…");
}

// Space separators and tabs: what is trimmed from a sentence before it is cut.
bool isHorizontalSpace(const QString& character) {
    if (character.size() != 1)
        return false;
    const QChar c = character.front();
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isDictating(const DictationState& state) {
    using Kind = DictationState::Kind;
    return state.is(Kind::loadingModel) || state.is(Kind::recording) || state.is(Kind::transcribing) ||
           state.is(Kind::postProcessing);
}

} // namespace

ReadAloud& ReadAloud::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<ReadAloud>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

ReadAloud::ReadAloud() : ReadAloud(Services{}) {}

ReadAloud::ReadAloud(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) {
    if (!m_services.runtime)
        m_services.runtime = SpeechRuntimes::kokoro();
    if (!m_services.captureSelection)
        m_services.captureSelection = [] { return Paster::captureSelection(); };
    if (!m_services.isVoiceOnDisk)
        m_services.isVoiceOnDisk = [] { return ModelCatalog::isKokoroOnDisk(); };
    if (!m_services.sounds)
        m_services.sounds = &SystemSounds::standard();
}

ReadAloud::~ReadAloud() {
    *m_alive = false;
    m_lifetime.cancel();
    if (m_pipeline)
        m_pipeline->cancel.cancel();
    if (m_stopFlag)
        *m_stopFlag = true;
    if (m_output)
        m_output->stop();
}

void ReadAloud::setOnSpeakingChange(std::function<void()> onSpeakingChange) {
    m_onSpeakingChange = std::move(onSpeakingChange);
}

void ReadAloud::setSpeaking(bool speaking) {
    if (m_isSpeaking == speaking)
        return;
    m_isSpeaking = speaking;
    if (m_onSpeakingChange)
        m_onSpeakingChange();
}

InputTrust* ReadAloud::trust() const {
    return m_services.trust ? m_services.trust : Paster::trust();
}

SpeechOutput& ReadAloud::output() {
    if (!m_output) {
        m_output = m_services.output;
        if (!m_output) {
            m_ownOutput = SpeechOutput::standard();
            m_output = m_ownOutput.get();
        }
        connect(m_output, &SpeechOutput::configurationChanged, this, [this] {
            if (m_isSpeaking)
                end(QStringLiteral("output device changed"));
        });
    }
    return *m_output;
}

// MARK: - Gestures

void ReadAloud::toggle() {
    if (m_isSpeaking || m_starting) {
        end(QStringLiteral("stopped"));
        return;
    }
    begin();
}

void ReadAloud::stop() {
    if (m_isSpeaking || m_starting)
        end(QStringLiteral("stopped"));
}

// MARK: - Text

std::optional<QString> ReadAloud::textToRead(const std::optional<QString>& copied,
                                             const std::optional<QString>& existing) {
    const std::optional<QString>& picked = copied ? copied : existing;
    if (!picked || picked->trimmed().isEmpty())
        return std::nullopt;
    return picked;
}

std::vector<QString> ReadAloud::chunks(const QString& text, int budget) {
    const std::vector<QString> characters = graphemes(text);

    // Sentences: a line break closes one and goes; a closing mark before whitespace or the end
    // closes one and stays.
    std::vector<std::vector<QString>> sentences;
    std::vector<QString> current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const QString& character = characters[i];
        if (isNewline(character)) {
            sentences.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(character);
        if (endsSentence(character) && (i + 1 == characters.size() || isWhitespace(characters[i + 1]))) {
            sentences.push_back(std::move(current));
            current.clear();
        }
    }
    sentences.push_back(std::move(current));

    // Pieces of at most `budget` characters, cut at the last space that keeps them in it.
    const std::size_t limit = std::size_t(std::max(budget, 1));
    const QString space = QStringLiteral(" ");
    std::vector<QString> pieces;
    for (std::vector<QString>& sentence : sentences) {
        std::size_t from = 0;
        std::size_t to = sentence.size();
        while (from < to && isHorizontalSpace(sentence[from]))
            ++from;
        while (to > from && isHorizontalSpace(sentence[to - 1]))
            --to;
        while (to - from > limit) {
            std::size_t cut = limit;
            for (std::size_t k = limit + 1; k-- > 0;) {
                if (sentence[from + k] == space) {
                    cut = k;
                    break;
                }
            }
            pieces.push_back(joined(sentence, from, from + cut));
            from += cut;
            while (from < to && sentence[from] == space)
                ++from;
        }
        pieces.push_back(joined(sentence, from, to));
    }

    // Merged while two fit with a space between.
    std::vector<QString> result;
    std::vector<std::size_t> lengths;
    for (const QString& piece : pieces) {
        if (piece.isEmpty())
            continue;
        const std::size_t length = graphemes(piece).size();
        if (!result.empty() && lengths.back() + 1 + length <= limit) {
            result.back() += space + piece;
            lengths.back() += 1 + length;
        } else {
            result.push_back(piece);
            lengths.push_back(length);
        }
    }
    return result;
}

// MARK: - Starting

QCoro::Task<void> ReadAloud::begin() {
    if (m_isSpeaking || m_starting)
        co_return;
    m_starting = true;
    std::shared_ptr<bool> alive = m_alive;
    AtEnd leaveStarting([this, alive] {
        if (*alive)
            m_starting = false;
    });

    const int minor = SystemInfo::operatingSystemMinorVersion();
    if (SystemInfo::operatingSystemMajorVersion() == 26 && (minor == 4 || minor == 5)) {
        fail(QStringLiteral("Read aloud is off on Linux 26.4–26.5 — a Linux bug crashes it. 26.6 fixes it."));
        co_return;
    }
    if (isDictating(AppState::shared().dictationState())) {
        CVLog::emit("read aloud: ignored — dictation in progress");
        co_return;
    }
    if (!m_services.isVoiceOnDisk()) {
        fail(QStringLiteral("Voice not downloaded — install Kokoro under Models."));
        co_return;
    }
    InputTrust* inputTrust = trust();
    if (!inputTrust || !inputTrust->isTrusted()) {
        if (inputTrust)
            inputTrust->requestTrust();
        HotkeyManager::armTrustWatcher();
        fail(QStringLiteral("Accessibility permission needed to copy the selection."));
        co_return;
    }
    if (inputTrust->isSecureInputActive()) {
        fail(QStringLiteral("Secure input is active — click somewhere else first."));
        co_return;
    }

    auto capturing = m_services.captureSelection();
    const Paster::Selection selection = co_await std::move(capturing);
    if (!*alive)
        co_return;
    const std::optional<QString> text = textToRead(selection.copied, selection.existing);
    if (!text) {
        fail(QStringLiteral("Select some text first."));
        co_return;
    }
    std::vector<QString> pieces = chunks(*text, chunkBudget);
    CVLog::emit(QStringLiteral("read aloud: %1 chars → %2 chunks (%3)")
                    .arg(graphemes(*text).size())
                    .arg(pieces.size())
                    .arg(selection.copied ? QStringLiteral("selection") : QStringLiteral("clipboard")));
    // An end during the capture ("stopped") leaves nothing to read.
    if (!m_starting)
        co_return;

    setSpeaking(true);
    m_synthesisDone = false;
    ++m_generation;
    m_queued = 0;
    if (m_pipeline)
        m_pipeline->cancel.cancel();
    TaskHandle handle;
    m_pipeline = handle;
    m_stopFlag = std::make_shared<std::atomic<bool>>(false);
    run(std::move(pieces), m_generation, handle, m_stopFlag);
}

// MARK: - Reading

QCoro::Task<void> ReadAloud::run(std::vector<QString> pieces, int generation, TaskHandle handle,
                                 std::shared_ptr<std::atomic<bool>> stopFlag) {
    std::shared_ptr<bool> alive = m_alive;
    AtEnd finished([handle]() mutable { handle.markFinished(); });
    const auto t0 = std::chrono::steady_clock::now();
    auto warming = warm();
    Result<Voice> voice = co_await std::move(warming);
    if (!*alive)
        co_return;
    if (!voice) {
        failed(0, pieces.size(), voice.error(), generation);
        co_return;
    }
    if (generation != m_generation)
        co_return;
    CVLog::emit(QStringLiteral("read aloud: voice ready in %1 ms").arg(millisecondsSince(t0)));

    if (Result<void> started = output().start(); !started) {
        failed(0, pieces.size(), started.error(), generation);
        co_return;
    }
    const auto speed = float(PreferenceKeys::readAloudSpeed());

    qint64 synthesisMs = 0;
    double audioSeconds = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        int checks = 0;
        while (m_queued >= 2) {
            auto sleeping = Async::sleep(m_services.stallCheck, handle.cancel);
            const bool slept = co_await std::move(sleeping);
            if (!*alive || !slept)
                co_return;
            if (++checks >= stallChecks) {
                CVLog::emit(QStringLiteral("read aloud: playback stalled after %1 chunks — giving up").arg(i),
                            true);
                end(QStringLiteral("stalled"));
                fail(QStringLiteral("Couldn’t play that back."));
                co_return;
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        auto synthesizing = synthesize(pieces[i], voice.value(), speed, 0, stopFlag);
        Result<std::vector<float>> samples = co_await std::move(synthesizing);
        if (!*alive)
            co_return;
        if (!samples) {
            failed(i, pieces.size(), samples.error(), generation);
            co_return;
        }
        if (generation != m_generation)
            co_return;
        synthesisMs += millisecondsSince(t1);
        audioSeconds += double(samples.value().size()) / KokoroVoice::sampleRate;
        schedule(std::move(samples).value(), generation);
    }
    m_synthesisDone = true;
    CVLog::emit(QStringLiteral("read aloud: synthesized %1 chunks, %2 s of audio in %3 ms")
                    .arg(pieces.size())
                    .arg(qint64(audioSeconds))
                    .arg(synthesisMs));
    if (m_queued == 0)
        end(QStringLiteral("done"));
}

void ReadAloud::failed(std::size_t index, std::size_t count, const CorvalenError& error, int generation) {
    if (CancelledError::matches(error) || generation != m_generation)
        return;
    CVLog::emit(QStringLiteral("read aloud: failed after %1/%2 chunks — %3")
                    .arg(index)
                    .arg(count)
                    .arg(QString::fromStdString(error.sentence)),
                true);
    end(QStringLiteral("failed"));
    fail(QStringLiteral("Couldn’t read that aloud."));
}

QCoro::Task<Result<ReadAloud::Voice>> ReadAloud::warm() {
    if (m_voice) {
        // A copy: g++ 12 moves from a member named in co_return.
        Voice voice = m_voice;
        co_return voice;
    }
    // A reading started while the voice loads waits for the same load. The load may have ended
    // before loadVoice() returns, so this wait holds its own copy of the completion. The awaiter
    // is named: g++ 12 destroys a temporary awaiter twice.
    SharedCompletion<Result<Voice>> loading;
    if (m_loading) {
        loading = *m_loading;
    } else {
        m_loading = loading;
        loadVoice(loading);
    }
    auto loaded = loading.operator co_await();
    Result<Voice> voice = co_await loaded;
    co_return voice;
}

QCoro::Task<void> ReadAloud::loadVoice(SharedCompletion<Result<Voice>> completion) {
    std::shared_ptr<bool> alive = m_alive;
    const QString marker = QString::fromLatin1(PreferenceKeys::aneLoadAttemptInFlightKey);
    if (ComputePolicy::loadNeedsCrashMarker())
        Preferences::standard().set(marker, true);
    const ComputeUnits units =
        ComputePolicy::neuralEnginePreferred() ? ComputeUnits::all : ComputeUnits::cpuOnly;
    const std::vector<std::filesystem::path> dirs = ModelCatalog::kokoroDirs();
    std::shared_ptr<KokoroRuntime> runtime = m_services.runtime;
    auto loading = Async::runOffMain(
        [runtime, dirs, units] { return runtime->load(dirs[0], dirs[1], units); }, Async::speechPool());
    Result<Voice> loaded = co_await std::move(loading);
    Preferences::standard().remove(marker);
    if (*alive) {
        // A failed load is forgotten, so the next reading tries again.
        if (loaded)
            m_voice = loaded.value();
        m_loading.reset();
    }
    completion.complete(std::move(loaded));
}

QCoro::Task<Result<std::vector<float>>> ReadAloud::synthesize(QString text, Voice voice, double speed,
                                                              int depth,
                                                              std::shared_ptr<std::atomic<bool>> stopFlag) {
    // On the speech thread with the takes: a take starting stops the reading, so its transcription
    // waits at most for the synthesis to notice.
    auto synthesis = [voice, words = text.toStdString(), speed, stopFlag] {
        return voice->synthesize(words, speed, stopFlag.get());
    };
    auto synthesizing = Async::runOffMain(std::move(synthesis), Async::speechPool());
    Result<std::vector<float>> samples = co_await std::move(synthesizing);
    if (samples || !KokoroRuntime::isTooLong(samples.error()))
        co_return samples;
    // Too long for one pass: the same text in smaller pieces, at most three splits deep.
    const int count = int(graphemes(text).size());
    const std::vector<QString> pieces = chunks(text, count < 80 ? 40 : count / 2);
    if (depth > 2 || pieces.size() < 2)
        co_return samples;
    std::vector<float> whole;
    for (const QString& piece : pieces) {
        auto part = synthesize(piece, voice, speed, depth + 1, stopFlag);
        Result<std::vector<float>> partSamples = co_await std::move(part);
        if (!partSamples)
            co_return partSamples;
        whole.insert(whole.end(), partSamples.value().begin(), partSamples.value().end());
    }
    co_return whole;
}

void ReadAloud::schedule(std::vector<float> samples, int generation) {
    if (samples.empty())
        return;
    // A sample that is not a number would make the gain undefined: it plays as silence and
    // takes no part in the peak.
    float peak = 0;
    for (float sample : samples)
        if (std::isfinite(sample))
            peak = std::max(peak, std::abs(sample));
    const float gain = peak > 1 ? 1 / peak : 1;
    for (float& sample : samples)
        sample = std::isfinite(sample) ? sample * gain : 0.0f;
    ++m_queued;
    output().schedule(std::move(samples), [this, generation] {
        // Never inside the output's own report: the end below stops that output.
        QTimer::singleShot(0, this, [this, generation] {
            if (generation != m_generation)
                return;
            --m_queued;
            if (m_queued == 0 && m_synthesisDone)
                end(QStringLiteral("done"));
        });
    });
}

// MARK: - Ending

void ReadAloud::end(const QString& reason) {
    const bool wasStarting = m_starting;
    m_starting = false;
    if (!m_isSpeaking && !wasStarting)
        return;
    ++m_generation;
    if (m_pipeline) {
        m_pipeline->cancel.cancel();
        m_pipeline.reset();
    }
    if (m_stopFlag)
        *m_stopFlag = true;
    if (m_output)
        m_output->stop();
    m_queued = 0;
    setSpeaking(false);
    CVLog::emit(QStringLiteral("read aloud: ") + reason);
}

void ReadAloud::fail(const QString& message) {
    CVLog::emit(QStringLiteral("read aloud: ") + message, true);
    if (!PreferenceKeys::recordingViewEnabled()) {
        m_services.sounds->play(QStringLiteral("Beep"), 1.0f);
        return;
    }
    // A take owns the state; only the log line remains.
    if (isDictating(AppState::shared().dictationState()))
        return;
    AppState::shared().setDictationState(DictationState::error(message));
    clearError(message);
}

QCoro::Task<void> ReadAloud::clearError(QString message) {
    std::shared_ptr<bool> alive = m_alive;
    auto waiting = Async::sleep(errorShownFor, m_lifetime);
    const bool waited = co_await std::move(waiting);
    if (!*alive || !waited)
        co_return;
    if (AppState::shared().dictationState() == DictationState::error(message))
        AppState::shared().setDictationState(DictationState::idle());
}
