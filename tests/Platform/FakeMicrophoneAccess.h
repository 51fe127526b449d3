#pragma once

#include "Platform/MicrophoneAccess.h"

#include <atomic>

// Answers the microphone request as the test says and counts the requests. Requests come from a
// pool thread.
class FakeMicrophoneAccess final : public MicrophoneAccess {
public:
    std::atomic<bool> grant{true};
    std::atomic<int> requests{0};

    bool requestAccess() override {
        ++requests;
        m_status = grant ? Status::granted : Status::denied;
        return grant;
    }
    Status status() const override { return m_status; }

private:
    std::atomic<Status> m_status{Status::notDetermined};
};
