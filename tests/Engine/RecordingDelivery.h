#pragma once

#include "Engine/TranscriptDelivery.h"

#include <QString>
#include <vector>

// Records what would be typed and where; answers pasted unless the test scripts a copy-only reason.
class RecordingDelivery final : public TranscriptDelivery {
public:
    struct Call {
        QString text;
        bool incognito = false;
        QString target; // empty: no target
    };

    QString frontWindow = QStringLiteral("editor");
    QString copyOnlyReason; // empty: pasted
    std::vector<Call> calls;

    Target currentTarget() override { return frontWindow.isEmpty() ? Target{} : Target{frontWindow}; }
    QCoro::Task<Outcome> deliver(QString text, bool incognito, Target target) override {
        calls.push_back({text, incognito, target.has_value() ? std::any_cast<QString>(target) : QString()});
        co_return copyOnlyReason.isEmpty() ? Outcome{} : Outcome{false, copyOnlyReason};
    }
};
