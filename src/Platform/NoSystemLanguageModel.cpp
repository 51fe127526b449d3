#include "Platform/NoSystemLanguageModel.h"

#include <cerrno>

QCoro::Task<Result<QString>> NoSystemLanguageModel::respond(QString, QString, CancelToken) {
    co_return CorvalenError{ENOSYS, "No on-device language model is installed on this computer, so the "
                                    "text is delivered as cleaned up, without rewriting."};
}
