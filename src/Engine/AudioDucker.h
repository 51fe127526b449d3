#pragma once

#include <QString>
#include <optional>

class OutputVolume;

// Turns other audio down while a take records: lowers the default output's volume to a fraction
// when a take starts and puts it back when it ends. The original volume and the output it belongs
// to are kept in the preferences, so a volume a crash left lowered is put back at the next launch,
// on that same output. Main thread.
class AudioDucker {
public:
    struct Saved {
        QString device; // the output that was lowered
        float original = 0;
        bool loggable = false; // incognito mode was off when it was lowered
    };

    static AudioDucker& shared();

    explicit AudioDucker(OutputVolume& volume);

    void duck();
    void restore();
    void recoverAfterCrash();

    static bool enabled();
    static float level();

    const std::optional<Saved>& saved() const { return m_saved; }

private:
    OutputVolume& m_volume;
    std::optional<Saved> m_saved;
};
