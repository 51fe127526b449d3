#pragma once

#include "Platform/SystemLanguageModel.h"

#include <chrono>
#include <vector>

// A scripted language model: its availability is set by the test, and every request answers the
// scripted reply after the scripted delay (on the main thread's event loop), unless the request
// is cancelled first. Records each request and each cancel it saw.
class FakeSystemLanguageModel final : public SystemLanguageModel {
public:
    struct Request {
        QString request;
        QString instructions;
    };

    Availability currentAvailability = Availability::available;
    std::chrono::milliseconds delay{0};
    Result<QString> reply = QString();

    std::vector<Request> requests;
    int cancelledRequests = 0;
    int finishedRequests = 0;

    Availability availability() const override { return currentAvailability; }
    QCoro::Task<Result<QString>> respond(QString request, QString instructions, CancelToken cancel) override;
};
