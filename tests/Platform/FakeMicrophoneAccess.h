#pragma once

#include "Platform/MicrophoneAccess.h"

#include <atomic>

// Answers the microphone request as the test says and counts the requests. Requests come from a
// pool thread.
class FakeMicrophoneAccess final : public MicrophoneAccess {
public:
    std::atomic<bool> grant{true};
    std::atomic<int> requests{0};
    // False: the server never answers, so the status stays as it was.
    std::atomic<bool> answers{true};

    bool requestAccess() override {
        ++requests;
        if (!answers)
            return false;
        m_status = grant ? Status::granted : Status::denied;
        return grant;
    }
    Status status() const override { return m_status; }
    // The answer of an earlier request, as another part of the program might have had it.
    void setStatus(Status status) { m_status = status; }

private:
    std::atomic<Status> m_status{Status::notDetermined};
};
