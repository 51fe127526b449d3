#include "Platform/FakeSystemLanguageModel.h"

#include "Support/Async.h"

#include <cerrno>

QCoro::Task<Result<QString>> FakeSystemLanguageModel::respond(QString request, QString instructions,
                                                              CancelToken cancel) {
    requests.push_back({request, instructions});
    const Result<QString> scripted = reply;
    if (delay.count() > 0 && !co_await Async::sleep(delay, cancel)) {
        ++cancelledRequests;
        co_return CorvalenError{ECANCELED, "The request was cancelled."};
    }
    ++finishedRequests;
    co_return scripted;
}
