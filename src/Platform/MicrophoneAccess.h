#pragma once

// Whether this program may record from the microphone. On Linux the sound server decides: access
// is granted unless the server refuses our connection (an access error); any other audio failure
// shows up later as the recorder's start error. Any thread.
class MicrophoneAccess {
public:
    enum class Status { notDetermined, granted, denied };

    virtual ~MicrophoneAccess() = default;

    // The implementation this process uses, created on first use.
    static MicrophoneAccess& standard();

    // Asks and waits for the answer; true when access is granted. Blocks (for at most about 2 s when
    // the server does not answer): call it off the main thread.
    virtual bool requestAccess() = 0;
    // The answer of the last request; notDetermined before the first.
    virtual Status status() const = 0;
};
