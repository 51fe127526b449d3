#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

// Runs the event loop until the task has finished and returns its value. Sleeps until the next
// event: a poll with a time limit would spin, or sleep in steps (QTest's waits take 10 ms naps),
// and either would be counted against the code under measurement.
template <class T>
T awaitTask(QCoro::Task<T> task) {
    std::optional<T> out;
    auto wrapper = [&out](QCoro::Task<T> inner) -> QCoro::Task<> { out.emplace(co_await std::move(inner)); };
    auto running = wrapper(std::move(task));
    while (!out)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return std::move(*out);
}
