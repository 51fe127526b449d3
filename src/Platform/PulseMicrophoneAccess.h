#pragma once

#include "Platform/MicrophoneAccess.h"

#include <atomic>

// The sound server's answer: a short connection of our own tells whether the server lets this
// program in. Only an access error (the server refusing our credentials) counts as denied; a
// server that is away or any other failure is left to the recorder, whose start error names it.
class PulseMicrophoneAccess final : public MicrophoneAccess {
public:
    bool requestAccess() override;
    Status status() const override { return m_status.load(); }

private:
    std::atomic<Status> m_status{Status::notDetermined};
};
