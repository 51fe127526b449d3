#pragma once

#include <QString>
#include <chrono>
#include <optional>

// What the dictation and read-aloud pipeline is doing. A value.
class DictationState {
public:
    enum class Kind { loadingModel, recording, error, idle, transcribing, postProcessing, pasted, noSpeech };
    using Clock = std::chrono::steady_clock;

    DictationState() = default; // idle

    static DictationState loadingModel(std::optional<double> progress = std::nullopt);
    static DictationState recording(Clock::time_point started);
    static DictationState error(const QString& message);
    static DictationState idle() { return {}; }
    static DictationState transcribing() { return DictationState(Kind::transcribing); }
    static DictationState postProcessing() { return DictationState(Kind::postProcessing); }
    static DictationState pasted() { return DictationState(Kind::pasted); }
    static DictationState noSpeech() { return DictationState(Kind::noSpeech); }

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    // Payloads; meaningful only for their own case.
    std::optional<double> progress() const { return m_progress; }
    Clock::time_point started() const { return m_started; }
    const QString& message() const { return m_message; }

    // Same case and equal payloads; a progress that is not a number equals nothing.
    bool operator==(const DictationState& other) const;

private:
    explicit DictationState(Kind kind) : m_kind(kind) {}

    Kind m_kind = Kind::idle;
    std::optional<double> m_progress;
    Clock::time_point m_started{};
    QString m_message;
};
