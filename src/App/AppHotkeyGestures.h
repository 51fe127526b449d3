#pragma once

#include "Engine/HotkeyGestures.h"

class AgentBridge;
class DictationController;

// What the keys reach in the running application: the dictation controller's gestures, the
// coding-agent bridge's newest card and read-aloud (a stand-in until read-aloud is built). Made
// once at launch and handed to the HotkeyManager. Main thread only.
class AppHotkeyGestures final : public HotkeyGestures {
public:
    AppHotkeyGestures(DictationController& dictation, AgentBridge& bridge);

    void toggleDictation() override;
    void optionDown() override;
    void optionUp() override;
    void cancelDictation() override;
    void clearOptionPress() override;
    bool isPushToTalkSession() const override;

    void toggleReadAloud() override;
    void stopReadAloud() override;

    void dismissCurrentAgentCard() override;

private:
    DictationController& m_dictation;
    AgentBridge& m_bridge;
};
