#include "Support/SharedInstances.h"

#include <vector>

namespace {

std::vector<std::function<void()>>& resets() {
    static std::vector<std::function<void()>> list;
    return list;
}

} // namespace

namespace SharedInstances {

void registerReset(std::function<void()> reset) {
    resets().push_back(std::move(reset));
}

void resetAll() {
    auto list = std::move(resets());
    resets().clear();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        (*it)();
}

} // namespace SharedInstances
