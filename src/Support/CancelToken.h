#pragma once

#include <functional>
#include <memory>
#include <vector>

// A cancel flag shared by the owner of some work and the work itself. QCoro tasks cannot be
// cancelled from outside, so long work checks the flag (or waits with Async::sleep, which wakes
// at once on cancel) and stops by itself. Copies share one flag. Main thread only.
class CancelToken {
public:
    CancelToken();

    void cancel();
    bool isCancelled() const;

    // Runs the callback once on cancel (at once when already cancelled). The returned id removes it.
    int onCancel(std::function<void()> callback);
    void removeCallback(int id);

private:
    struct State {
        bool cancelled = false;
        int nextId = 0;
        std::vector<std::pair<int, std::function<void()>>> callbacks;
    };
    std::shared_ptr<State> m_state;
};
