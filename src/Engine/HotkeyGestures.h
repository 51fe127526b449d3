#pragma once

// Everything the keyboard reaches outside itself: the dictation controller's gestures,
// read-aloud and the coding-agent bridge. The shell sets one implementation at launch that
// forwards to those objects; the key handling never touches them directly. Main thread only.
class HotkeyGestures {
public:
    virtual ~HotkeyGestures() = default;

    // The dictation controller.
    virtual void toggleDictation() = 0;
    virtual void optionDown() = 0;
    virtual void optionUp() = 0;
    virtual void cancelDictation() = 0;
    // Forgets when Alt went down (the controller's Option-press time).
    virtual void clearOptionPress() = 0;
    // Whether the current take was started by Alt held alone.
    virtual bool isPushToTalkSession() const = 0;

    // Read-aloud: toggle, and stop with the reason "stopped" when reading or starting.
    virtual void toggleReadAloud() = 0;
    virtual void stopReadAloud() = 0;

    // The coding-agent bridge: the newest pending card yields.
    virtual void dismissCurrentAgentCard() = 0;
};
