#pragma once

#include "Platform/ParakeetRuntime.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

// A gate a pool thread waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    bool hasWaiter() {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// A speech runtime whose loads and transcripts the test scripts: a load may wait at a gate or
// fail; each transcription answers the next scripted answer (text or failure), after its gate.
// Counts loads and notes when two ran at once, which the controller must never allow.
class ScriptedParakeetRuntime final : public ParakeetRuntime {
public:
    struct Answer {
        Result<QString> text = QStringLiteral("hello there");
        std::shared_ptr<Gate> gate; // none: answers at once
    };

    // Every load waits at this gate while it is set.
    std::shared_ptr<Gate> loadGate;
    // When counted, each load takes one permit and waits while there is none.
    void countLoadPermits() {
        std::lock_guard lock(m_mutex);
        m_counted = true;
    }
    void allowLoads(int count) {
        std::lock_guard lock(m_mutex);
        m_permits += count;
        m_permitAdded.notify_all();
    }
    std::deque<std::optional<CorvalenError>> loadFailures;
    std::deque<Answer> answers; // taken in order; when empty, the default answer
    QString defaultText = QStringLiteral("hello there");

    std::atomic<int> loads{0};
    std::atomic<int> runningLoads{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> transcriptions{0};

    void script(Answer answer) {
        std::lock_guard lock(m_mutex);
        answers.push_back(std::move(answer));
    }

    bool isAvailable() const override { return true; }

    Result<std::shared_ptr<ParakeetRecognizer>> load(const std::filesystem::path&, int,
                                                     ComputeUnits) override {
        if (++runningLoads > 1)
            overlapped = true;
        ++loads;
        std::shared_ptr<Gate> gate;
        std::optional<CorvalenError> failure;
        {
            std::lock_guard lock(m_mutex);
            gate = loadGate;
            if (!loadFailures.empty()) {
                failure = loadFailures.front();
                loadFailures.pop_front();
            }
        }
        if (gate)
            gate->wait();
        {
            std::unique_lock lock(m_mutex);
            m_permitAdded.wait(lock, [this] { return !m_counted || m_permits > 0; });
            if (m_counted)
                --m_permits;
        }
        --runningLoads;
        if (failure)
            return *failure;
        auto recognizer = std::make_shared<Recognizer>();
        recognizer->owner = this;
        return std::shared_ptr<ParakeetRecognizer>(recognizer);
    }

private:
    struct State final : ParakeetDecoderState {};
    struct Recognizer final : ParakeetRecognizer {
        ScriptedParakeetRuntime* owner = nullptr;
        int decoderLayerCount() const override { return 1; }
        Result<std::unique_ptr<ParakeetDecoderState>> makeDecoderState(int) const override {
            return std::unique_ptr<ParakeetDecoderState>(std::make_unique<State>());
        }
        Result<QString> transcribe(const std::vector<float>&, ParakeetDecoderState&,
                                   const std::optional<QString>&) override {
            Answer answer{owner->defaultText, nullptr};
            {
                std::lock_guard lock(owner->m_mutex);
                if (!owner->answers.empty()) {
                    answer = owner->answers.front();
                    owner->answers.pop_front();
                }
            }
            if (answer.gate)
                answer.gate->wait();
            ++owner->transcriptions;
            return answer.text;
        }
    };

    std::mutex m_mutex;
    std::condition_variable m_permitAdded;
    bool m_counted = false;
    int m_permits = 0;
};
