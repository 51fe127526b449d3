#pragma once

#include "Platform/SystemLanguageModel.h"

// Linux has no on-device language model yet: it is never available, and a request fails at once
// with a sentence that says so. Formatting then falls back to the cleaned transcript.
class NoSystemLanguageModel final : public SystemLanguageModel {
public:
    Availability availability() const override { return Availability::otherReason; }
    QCoro::Task<Result<QString>> respond(QString request, QString instructions, CancelToken cancel) override;
};
