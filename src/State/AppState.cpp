#include "State/AppState.h"

#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include <memory>

namespace {

std::unique_ptr<AppState>& sharedInstance() {
    static std::unique_ptr<AppState> instance;
    return instance;
}

} // namespace

AppState& AppState::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AppState>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

AppState::AppState() : m_activeModeKey(PreferenceKeys::activeModeKey()) {}

void AppState::setDictationState(const DictationState& state) {
    const bool changed = !(state == m_dictationState);
    m_dictationState = state;
    if (changed)
        Q_EMIT dictationStateChanged();
    // A copy: an observer appended during this pass runs from the next assignment on. Each call
    // gets the state current at that moment, so a nested assignment's newer state wins.
    const std::vector<StateObserver> observers = m_stateObservers;
    for (const StateObserver& observer : observers) {
        const DictationState current = m_dictationState;
        observer(current);
    }
}

void AppState::setActiveModeKey(const QString& key) {
    const bool changed = key != m_activeModeKey;
    m_activeModeKey = key;
    if (changed)
        Q_EMIT activeModeKeyChanged();
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::activeModeKeyKey), key.toStdString());
}

void AppState::noteModeSaved(const QString& key) {
    Q_EMIT modeSaved(key);
}

void AppState::setLastResult(const QString& text) {
    if (text == m_lastResult)
        return;
    m_lastResult = text;
    Q_EMIT lastResultChanged();
}

void AppState::setMainSection(SidebarSection section) {
    if (section == m_mainSection)
        return;
    m_mainSection = section;
    Q_EMIT mainSectionChanged();
}

void AppState::addStateObserver(StateObserver observer) {
    m_stateObservers.push_back(std::move(observer));
}
