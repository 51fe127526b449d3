#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class OutputVolume;

// Turns other audio down while a take records: lowers the default output's volume to a fraction
// when a take starts and puts it back when it ends. The original volume and the output it belongs
// to are kept in the preferences, so a volume a crash left lowered is put back at the next launch,
// on that same output.
//
// Called on the main thread. duck() and restore() return at once: the sound server's round trips
// run in call order on the ducker's own thread, so a take never waits for them, and the preference
// changes and log lines that follow are handed back to the main thread, whose preferences write
// the file on their own thread. waitForWork() (quitting, tests) blocks until all of that is done,
// the file included.
class AudioDucker {
public:
    struct Saved {
        QString device; // the output that was lowered
        float original = 0;
        bool loggable = false; // incognito mode was off when it was lowered
    };

    static AudioDucker& shared();

    explicit AudioDucker(OutputVolume& volume);
    ~AudioDucker();
    AudioDucker(const AudioDucker&) = delete;
    AudioDucker& operator=(const AudioDucker&) = delete;

    void duck();
    void restore();
    void waitForWork();
    // Synchronous: the launch runs it before any take.
    void recoverAfterCrash();

    static bool enabled();
    static float level();

    // What the ducker's thread has lowered and not yet put back (after waitForWork(), final).
    std::optional<Saved> saved() const;

private:
    void lower(float level, bool incognito);
    void putBack(bool incognito);
    void afterwards(std::function<void()> step);
    void runAfterwards();

    OutputVolume& m_volume;
    QThreadPool m_worker;  // one thread: the server work, in call order
    QObject m_mainContext; // ends the hand-backs still queued when the ducker goes
    mutable std::mutex m_lock;
    std::optional<Saved> m_saved;
    std::vector<std::function<void()>> m_afterwards;
};
