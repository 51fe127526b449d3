#pragma once

#include "Engine/TranscriptDelivery.h"

// The application's delivery: the paste path, typing into the window that was in front.
class PasterDelivery final : public TranscriptDelivery {
public:
    Target currentTarget() override;
    QCoro::Task<Outcome> deliver(QString text, bool incognito, Target target) override;
};
