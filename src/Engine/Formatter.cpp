#include "Engine/Formatter.h"

#include "Persistence/Mode.h"
#include "Platform/NoSystemLanguageModel.h"
#include "Support/Async.h"
#include "Support/SharedCompletion.h"
#include "Support/SharedInstances.h"

#include <mutex>

namespace {

std::mutex modelLock;

std::shared_ptr<SystemLanguageModel>& installedModel() {
    static std::shared_ptr<SystemLanguageModel> model;
    return model;
}

std::shared_ptr<SystemLanguageModel> currentModel() {
    const std::lock_guard lock(modelLock);
    std::shared_ptr<SystemLanguageModel>& model = installedModel();
    if (!model)
        model = std::make_shared<NoSystemLanguageModel>();
    return model;
}

using Answer = std::optional<QString>;

// The two racers. Their arguments are copied into their frames, so each may outlive the caller;
// the model stays alive while its request runs.
QCoro::Task<> requestRacer(std::shared_ptr<SystemLanguageModel> model, QString request, QString instructions,
                           CancelToken cancel, SharedCompletion<Answer> first) {
    Result<QString> answer = co_await model->respond(std::move(request), std::move(instructions), cancel);
    first.complete(answer ? Answer(std::move(answer).value()) : Answer());
}

QCoro::Task<> timerRacer(std::chrono::milliseconds limit, CancelToken cancel,
                         SharedCompletion<Answer> first) {
    co_await Async::sleep(limit, cancel);
    first.complete(Answer());
}

} // namespace

namespace Formatter {

void setSystemModel(std::shared_ptr<SystemLanguageModel> model) {
    {
        const std::lock_guard lock(modelLock);
        installedModel() = std::move(model);
    }
    SharedInstances::registerReset([] {
        const std::lock_guard lock(modelLock);
        installedModel().reset();
    });
}

Availability availability() {
    switch (currentModel()->availability()) {
    case SystemLanguageModel::Availability::available:
        return Availability::available;
    case SystemLanguageModel::Availability::switchedOff:
        return Availability::appleIntelligenceNotEnabled;
    case SystemLanguageModel::Availability::modelNotReady:
        return Availability::modelNotReady;
    case SystemLanguageModel::Availability::deviceNotEligible:
    case SystemLanguageModel::Availability::otherReason:
        break;
    }
    return Availability::deviceNotEligible;
}

QString instructions(const QString& prompt) {
    const QString trimmed = prompt.trimmed();
    return trimmed.isEmpty() ? Mode::cleanUpInstructions() : trimmed;
}

QCoro::Task<std::optional<QString>> format(QString text, QString prompt) {
    co_return co_await respond(std::move(text), instructions(prompt), timeLimit);
}

QCoro::Task<std::optional<QString>> respond(QString request, QString instructions,
                                            std::chrono::milliseconds limit) {
    const std::shared_ptr<SystemLanguageModel> model = currentModel();
    // Asked again here: the model may have been switched off since the caller checked.
    if (model->availability() != SystemLanguageModel::Availability::available)
        co_return std::nullopt;

    SharedCompletion<Answer> first;
    CancelToken cancel;
    requestRacer(model, std::move(request), std::move(instructions), cancel, first);
    timerRacer(limit, cancel, first);
    Answer answer = co_await first;
    // The loser is told to stop but not waited for: a model slow to honour the cancel must not
    // hold the take past the limit.
    cancel.cancel();
    co_return answer;
}

QString accept(const std::optional<QString>& answer, const QString& raw) {
    if (!answer)
        return raw;
    const QString trimmed = answer->trimmed();
    return trimmed.isEmpty() ? raw : trimmed;
}

} // namespace Formatter
