#pragma once

#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/CancelToken.h"
#include "Support/CancelledError.h"
#include "Support/Result.h"

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace ModelLoading {

// What every engine does around its runtime's blocking load: the load runs on the pool; its error
// passes through unchanged; a load cancelled meanwhile is discarded; otherwise `loaded` runs
// (the engine's next stage), "<family> ready in <s>s" goes to the log, and the model is handed
// back unless the cancel came during that. The caller stores the result with the units it asked
// the runtime for.
// (No default arguments: g++ 12 destroys a coroutine's defaulted by-value parameter twice.)
template <class Model>
QCoro::Task<Result<std::shared_ptr<Model>>> offMain(std::function<Result<std::shared_ptr<Model>>()> load,
                                                    CancelToken cancel, std::function<void()> loaded,
                                                    QString family, QElapsedTimer since) {
    auto work = [load = std::move(load)] { return std::optional(load()); };
    auto task = Async::runOffMain(std::move(work), Async::speechPool());
    std::optional<Result<std::shared_ptr<Model>>> result = co_await std::move(task);
    if (!result->ok())
        co_return result->error();
    if (cancel.isCancelled())
        co_return CancelledError::make();
    if (loaded)
        loaded();
    CVLog::emit(QStringLiteral("%1 ready in %2s").arg(family).arg(since.elapsed() / 1000));
    if (cancel.isCancelled())
        co_return CancelledError::make();
    co_return result->value();
}

} // namespace ModelLoading
