#include "Speech/SpinThrottle.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <omp.h>
#include <system_error>
#include <thread>

namespace {

// The thread that parks a team while the throttle is held. Changes are serialised by `control`;
// `state` guards what the parking thread waits on.
class Parking {
public:
    ~Parking() { hold(false, 0); }

    void hold(bool shortSpin, int cores) {
        std::lock_guard control(m_control);
        std::unique_lock lock(m_state);
        if (shortSpin == m_held)
            return;
        m_held = shortSpin;
        if (shortSpin) {
            // The runtime counts the threads of every team that still exists; the process's
            // own team of at least two plus these makes more than the cores. It learns the
            // cores from the same affinity, once, at start.
            m_team = cores;
            try {
                m_thread = std::thread([this, team = m_team] {
                    // Work the compiler cannot drop, or it would drop the empty region and its team.
                    std::atomic<int> joined{0};
#pragma omp parallel num_threads(team)
                    joined.fetch_add(1, std::memory_order_relaxed);
                    std::unique_lock wait(m_state);
                    m_wake.wait(wait, [this] { return !m_held; });
                });
            } catch (const std::system_error&) {
                // No thread to spare: the take runs with the long spin rather than not at all.
                m_held = false;
                m_team = 0;
            }
            return;
        }
        lock.unlock();
        m_wake.notify_all();
        // The team ends with its thread (the runtime frees a thread's team when it exits) and
        // leaves the runtime's count with it.
        m_thread.join();
        lock.lock();
        m_team = 0;
    }

    bool held() {
        std::lock_guard lock(m_state);
        return m_held;
    }

    int threads() {
        std::lock_guard lock(m_state);
        return m_held ? m_team : 0;
    }

private:
    std::mutex m_control, m_state;
    std::condition_variable m_wake;
    bool m_held = false;
    int m_team = 0;
    std::thread m_thread;
};

Parking& parking() {
    static Parking instance;
    return instance;
}

} // namespace

void SpinThrottle::hold(bool shortSpin, int cores) {
    parking().hold(shortSpin, cores);
}

bool SpinThrottle::held() {
    return parking().held();
}

int SpinThrottle::threads() {
    return parking().threads();
}
