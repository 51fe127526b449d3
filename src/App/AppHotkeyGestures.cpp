#include "App/AppHotkeyGestures.h"

#include "Agent/AgentBridge.h"
#include "App/ServiceStandIns.h"
#include "Engine/DictationController.h"

AppHotkeyGestures::AppHotkeyGestures(DictationController& dictation, AgentBridge& bridge)
    : m_dictation(dictation), m_bridge(bridge) {}

void AppHotkeyGestures::toggleDictation() {
    m_dictation.toggle();
}
void AppHotkeyGestures::optionDown() {
    m_dictation.optionDown();
}
void AppHotkeyGestures::optionUp() {
    m_dictation.optionUp();
}
void AppHotkeyGestures::cancelDictation() {
    m_dictation.cancel();
}
void AppHotkeyGestures::clearOptionPress() {
    m_dictation.clearOptionPress();
}
bool AppHotkeyGestures::isPushToTalkSession() const {
    return m_dictation.session() == DictationController::Session::pushToTalk;
}

void AppHotkeyGestures::toggleReadAloud() {
    Services::readAloud().toggle();
}
void AppHotkeyGestures::stopReadAloud() {
    Services::readAloud().stop();
}

void AppHotkeyGestures::dismissCurrentAgentCard() {
    m_bridge.dismissCurrent();
}
