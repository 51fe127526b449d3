#pragma once

#include <QTest>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

// Runs the event loop until the task has finished and returns its value (the record types here
// have no default value, which QCoro::waitFor needs). Fails the test after the timeout.
template <class T>
T runTask(QCoro::Task<T> task, int timeoutMs = 60'000) {
    std::optional<T> out;
    auto wrapper = [&out](QCoro::Task<T> inner) -> QCoro::Task<> { out.emplace(co_await std::move(inner)); };
    auto running = wrapper(std::move(task));
    if (!QTest::qWaitFor([&out] { return out.has_value(); }, timeoutMs))
        std::abort();
    return std::move(*out);
}
