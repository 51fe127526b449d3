#pragma once

#include <functional>
#include <utility>

// Runs its action when it goes out of scope. In a coroutine it lives in the frame, so the action
// runs at every co_return and when the frame is destroyed unfinished.
class AtEnd {
public:
    explicit AtEnd(std::function<void()> action) : m_action(std::move(action)) {}
    ~AtEnd() { m_action(); }
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

private:
    std::function<void()> m_action;
};
