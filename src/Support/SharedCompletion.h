#pragma once

#include <QCoreApplication>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

// One result that many coroutines can await: a model load that several callers share, or the
// end of the previous take that the next one waits for. Awaiting after completion answers at
// once; awaiters suspended before it resume in the order they started waiting, each from the
// event loop (never inside complete(), so the completer's own code runs to its end first).
// Copies share one result. Main thread only.
template <class T>
class SharedCompletion {
public:
    SharedCompletion() : m_state(std::make_shared<State>()) {}
    // The resumptions are posted to `resumer` instead of the application object, so that their
    // owner can deliver them, and only them, once the event loop has ended
    // (QCoreApplication::sendPostedEvents(resumer, QEvent::MetaCall)). It must outlive the waits.
    explicit SharedCompletion(QObject* resumer) : m_state(std::make_shared<State>()) {
        m_state->resumer = resumer;
    }

    bool isFinished() const { return m_state->value.has_value(); }
    const std::optional<T>& result() const { return m_state->value; }

    // The first completion wins; later ones are ignored.
    void complete(T value) {
        if (m_state->value)
            return;
        m_state->value = std::move(value);
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        QObject* resumer = m_state->resumer ? m_state->resumer : QCoreApplication::instance();
        for (std::coroutine_handle<> waiter : waiters)
            QMetaObject::invokeMethod(
                resumer, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    struct Awaiter {
        std::shared_ptr<typename SharedCompletion::State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume() const { return *state->value; }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
        QObject* resumer = nullptr;
    };
    std::shared_ptr<State> m_state;
};
