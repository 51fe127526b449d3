#pragma once

#include <functional>

// What the shell asks of read-aloud: whether it is speaking, start or stop it, and a callback run
// each time speaking starts or ends. The tray icon and menu read it; the keys toggle and stop it.
// Main thread.
class ReadAloudService {
public:
    virtual ~ReadAloudService() = default;

    virtual bool isSpeaking() const = 0;
    // Stops with the reason "stopped" when reading or starting to read; otherwise reads the
    // selection.
    virtual void toggle() = 0;
    // Escape: stops with the reason "stopped" when reading or starting to read.
    virtual void stop() = 0;
    // Replaces any earlier callback.
    virtual void setOnSpeakingChange(std::function<void()> onSpeakingChange) = 0;
};
