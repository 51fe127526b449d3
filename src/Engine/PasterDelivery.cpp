#include "Engine/PasterDelivery.h"

#include "Engine/Paster.h"

TranscriptDelivery::Target PasterDelivery::currentTarget() {
    const std::optional<RunningApplication> front = Paster::currentTarget();
    return front ? Target{*front} : Target{};
}

QCoro::Task<TranscriptDelivery::Outcome> PasterDelivery::deliver(QString text, bool incognito,
                                                                 Target target) {
    std::optional<RunningApplication> application;
    if (const auto* front = std::any_cast<RunningApplication>(&target))
        application = *front;
    const PasteOutcome outcome = co_await Paster::deliver(std::move(text), incognito, std::move(application));
    co_return Outcome{outcome.kind == PasteOutcome::Kind::pasted, outcome.sentence};
}
