#pragma once

#include "MainWindow/SidebarSection.h"
#include "State/DictationState.h"

#include <QObject>
#include <functional>
#include <vector>

// The shared, observable state of the pipeline and the main window. Views connect to the change
// signals, which fire only when a value changes; the state observers run on every assignment of
// dictationState, changed or not, in the order they were added. Main thread only.
class AppState : public QObject {
    Q_OBJECT

public:
    using StateObserver = std::function<void(const DictationState&)>;

    static AppState& shared();

    AppState();

    DictationState dictationState() const { return m_dictationState; }
    void setDictationState(const DictationState& state);

    // Mirrored to the preference "activeModeKey" on every assignment.
    QString activeModeKey() const { return m_activeModeKey; }
    void setActiveModeKey(const QString& key);

    QString lastResult() const { return m_lastResult; }
    void setLastResult(const QString& text);

    SidebarSection mainSection() const { return m_mainSection; }
    void setMainSection(SidebarSection section);

    // Said by whoever wrote a stored mode, so views showing its name or icon follow an edit.
    void noteModeSaved(const QString& key);

    // Added observers stay for the whole run. One added during a pass runs from the next one on.
    void addStateObserver(StateObserver observer);

Q_SIGNALS:
    void dictationStateChanged();
    void activeModeKeyChanged();
    void lastResultChanged();
    void mainSectionChanged();
    void modeSaved(const QString& key);

private:
    DictationState m_dictationState;
    QString m_activeModeKey;
    QString m_lastResult;
    SidebarSection m_mainSection = SidebarSection::home;
    std::vector<StateObserver> m_stateObservers;
};
