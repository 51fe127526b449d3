#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class SystemLanguageModel;

// Lets the on-device language model rewrite a cleaned transcript under a mode's prompt, within a
// time limit, and never loses the take's text: whatever goes wrong, accept() hands back the
// cleaned text. Keeps no state between takes. availability, instructions and accept may be
// called from any thread; format is awaited on the main thread.
namespace Formatter {

enum class Availability {
    available,
    needsMacOS26,                // the system is too old for the model; never the case on Linux
    appleIntelligenceNotEnabled, // the user has switched the model off
    modelNotReady,
    deviceNotEligible, // this computer cannot run it, and every other reason
};

inline constexpr std::chrono::seconds timeLimit{10};

// The model asked for availability and answers. Without one set, none is available; the
// application sets the local server's at launch, tests a scripted double (reset with the shared
// instances).
void setSystemModel(std::shared_ptr<SystemLanguageModel> model);

Availability availability();

// The prompt trimmed, or the built-in clean-up instructions when nothing is left of it.
QString instructions(const QString& prompt);

// The model's answer to the cleaned text under instructions(prompt), or nothing when the model is
// unavailable, fails or does not answer within timeLimit.
QCoro::Task<std::optional<QString>> format(QString text, QString prompt);

// One request raced against the limit: the first to end wins, so an early failure returns at
// once and an answer after the limit is dropped. Nothing when the model is unavailable.
QCoro::Task<std::optional<QString>> respond(QString request, QString instructions,
                                            std::chrono::milliseconds limit);

// The answer trimmed, or raw when there is no answer or nothing is left of it.
QString accept(const std::optional<QString>& answer, const QString& raw);

} // namespace Formatter
