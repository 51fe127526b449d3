#pragma once

#include "Platform/AudioInput.h"

#include <functional>
#include <memory>

// A sound server in memory: the test sets the sources and the default, scripts how the next open
// goes, and delivers audio, read failures and stream changes through the open stream's handlers
// on its own thread (standing in for the server's I/O thread).
class FakeAudioInput final : public AudioInput {
public:
    std::vector<AudioSource> sourceList;
    std::optional<QString> defaultName;
    // The next opens fail this way (none: they succeed).
    AudioStreamOpening::Failure nextFailure = AudioStreamOpening::Failure::none;
    int nextStatus = -3;

    struct OpenCall {
        QString source;
        double rate;
        int channels;
    };
    std::vector<OpenCall> opens;
    // Runs once a stream has opened: the device may change again at once, its notice still on
    // the way.
    std::function<void()> afterOpen;

    // Runs at every question about the sources, on the asking thread.
    std::function<void()> onQuery;

    std::vector<AudioSource> sources() override {
        if (onQuery)
            onQuery();
        return sourceList;
    }
    std::optional<QString> defaultSourceName() override {
        if (onQuery)
            onQuery();
        return defaultName;
    }

    AudioStreamOpening open(const QString& source, double rate, int channels,
                            AudioStreamHandlers handlers) override {
        opens.push_back({source, rate, channels});
        if (nextFailure != AudioStreamOpening::Failure::none)
            return {nullptr, nextFailure, nextStatus};
        auto stream = std::make_unique<Stream>(this, std::move(handlers));
        if (afterOpen)
            afterOpen();
        return {std::move(stream), AudioStreamOpening::Failure::none, 0};
    }

    bool isOpen() const { return m_open != nullptr; }
    // Calls into the open stream's handlers; false when no stream is open.
    bool deliver(const std::vector<float>& interleaved, int channels) {
        if (!m_open)
            return false;
        m_open->handlers.data(interleaved.data(), static_cast<long>(interleaved.size()) / channels);
        return true;
    }
    bool failRead(int status) {
        if (!m_open)
            return false;
        m_open->handlers.readFailed(status);
        return true;
    }
    bool changeStream() {
        if (!m_open)
            return false;
        m_open->handlers.changed();
        return true;
    }
    void announceChange() { Q_EMIT sourcesChanged(); }

private:
    struct Stream final : AudioInputStream {
        Stream(FakeAudioInput* owner, AudioStreamHandlers h) : owner(owner), handlers(std::move(h)) {
            owner->m_open = this;
        }
        ~Stream() override {
            if (owner->m_open == this)
                owner->m_open = nullptr;
        }
        FakeAudioInput* owner;
        AudioStreamHandlers handlers;
    };
    Stream* m_open = nullptr;
};
