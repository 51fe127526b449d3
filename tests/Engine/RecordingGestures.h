#pragma once

#include "Engine/HotkeyGestures.h"

#include <string>
#include <vector>

// Records every gesture the key handling calls, in order; the session kind is set by the test.
class RecordingGestures : public HotkeyGestures {
public:
    std::vector<std::string> calls;
    bool pushToTalk = false;

    void toggleDictation() override { calls.push_back("toggle"); }
    void optionDown() override { calls.push_back("optionDown"); }
    void optionUp() override { calls.push_back("optionUp"); }
    void cancelDictation() override { calls.push_back("cancel"); }
    void clearOptionPress() override { calls.push_back("clearOptionPress"); }
    bool isPushToTalkSession() const override { return pushToTalk; }
    void toggleReadAloud() override { calls.push_back("toggleReadAloud"); }
    void stopReadAloud() override { calls.push_back("stopReadAloud"); }
    void dismissCurrentAgentCard() override { calls.push_back("dismissCard"); }
};
