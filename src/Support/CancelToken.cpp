#include "Support/CancelToken.h"

#include <algorithm>

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel() {
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // Callbacks may drop the last copy of the token, so keep the state alive while they run.
    const std::shared_ptr<State> keep = m_state;
    auto callbacks = std::move(keep->callbacks);
    keep->callbacks.clear();
    for (auto& [id, callback] : callbacks)
        callback();
}

bool CancelToken::isCancelled() const {
    return m_state->cancelled;
}

int CancelToken::onCancel(std::function<void()> callback) {
    if (m_state->cancelled) {
        callback();
        return -1;
    }
    const int id = m_state->nextId++;
    m_state->callbacks.emplace_back(id, std::move(callback));
    return id;
}

void CancelToken::removeCallback(int id) {
    auto& callbacks = m_state->callbacks;
    callbacks.erase(
        std::remove_if(callbacks.begin(), callbacks.end(), [id](const auto& c) { return c.first == id; }),
        callbacks.end());
}
