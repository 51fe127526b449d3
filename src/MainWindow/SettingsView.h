#pragma once

#include "Agent/HookInstaller.h"
#include "Engine/AudioInputDevices.h"
#include "Platform/MicrophoneAccess.h"
#include "UI/DSPage.h"

#include <QHash>
#include <QPointer>
#include <optional>
#include <qcoro/qcorotask.h>

class AudioInput;
class CancelToken;
class DSRow;
class EvdevKeyMonitor;
class InputTrust;
class QMessageBox;
class QVBoxLayout;
class SafeTask;

// The Settings page: every preference the user sets, each control bound straight to its key in
// the preferences (a value written elsewhere shows at once, and showing a value never writes
// it), with the live state the user must see beside them: shortcut conflicts, microphones, the
// read-aloud voice, launch at login, the coding-agent connection and the grants. Built afresh
// each time the section is shown; while it is on screen a poll refreshes the grants, the login
// item and the microphones every 1.5 s, as long as the main window shows. Main thread.
class SettingsView : public DSPage {
    Q_OBJECT

public:
    // What the page asks about the session. Tests put doubles in place; a null field means the
    // running application's own.
    struct Facilities {
        InputTrust* trust = nullptr;
        MicrophoneAccess* microphone = nullptr;
        AudioInput* audio = nullptr;
        // The keyboard reader whose switch the page shows; none (the application's own when it
        // has one) hides the switch.
        EvdevKeyMonitor* keyboardReader = nullptr;
    };
    static void setFacilities(Facilities facilities);

    explicit SettingsView(QWidget* parent = nullptr);
    ~SettingsView() override;

    // The row of a section by its title, with its trailing control; null when there is none.
    DSRow* row(const QString& section, const QString& title) const;
    QWidget* control(const QString& section, const QString& title) const;
    template <class T>
    T* control(const QString& section, const QString& title) const {
        return qobject_cast<T*>(control(section, title));
    }
    // Shown: not hidden for its condition. Dimmed: disabled and drawn at 0.4.
    bool isRowShown(const QString& section, const QString& title) const;
    bool isRowDimmed(const QString& section, const QString& title) const;
    // The value label beside a slider.
    QString valueLabel(const QString& section, const QString& title) const;
    // The titles of a section's rows now shown, in order.
    QStringList shownRows(const QString& section) const;

    // Value labels, from a value that may be anything a hand-edited file holds.
    static QString percentLabel(double value);      // "57%": times 100, the fraction dropped
    static QString millisecondsLabel(double value); // "250 ms": times 1000, halves away from zero
    static QString thresholdLabel(double value);    // "0.020"
    static QString speedLabel(double value);        // "1.0×"
    // The caption of "Speech model compute" for the stored "computeUnits".
    static QString computeCaption();
    // The caption of "Card position": the bridge's own yield time in whole seconds.
    static QString yieldCaption();
    // The card kinds the agent hook is registered for, from the four kind switches.
    static std::vector<HookInstaller::Event> claudeEvents();

    bool launchOnLogin() const { return m_launchOnLogin; }
    MicrophoneAccess::Status micStatus() const { return m_micStatus; }
    bool axTrusted() const { return m_axTrusted; }
    bool claudeConnected() const { return m_claudeConnected; }
    std::optional<QString> claudeError() const { return m_claudeError; }
    std::optional<QString> hotkeyWarning() const { return m_hotkeyWarning; }
    std::optional<QString> readAloudWarning() const { return m_readAloudWarning; }
    bool toggleUnbound() const { return m_toggleUnbound; }
    const std::vector<AudioInputDevices::Device>& inputDevices() const { return m_inputDevices; }
    // One round of the poll's reads, as the poll runs it (the benchmark times it); false, having
    // read nothing, while the main window is hidden or minimised.
    bool pollOnce();
    // How many poll rounds have read the session's state.
    int pollReads() const { return m_pollReads; }
    QMessageBox* deleteHistoryDialog() const;
    QMessageBox* repairDialog() const;

private:
    struct Row {
        QWidget* holder = nullptr; // the row with the divider above it
        DSRow* row = nullptr;
        QWidget* trailing = nullptr;
        class QLabel* valueLabel = nullptr;
    };

    QVBoxLayout* addSection(const QString& title);
    Row& addRow(QVBoxLayout* section, const QString& sectionTitle, const QString& title,
                std::optional<QString> caption, QWidget* trailing, bool captionMono = false);
    QWidget* makeSwitch(const char* key, bool fallback);
    QWidget* makeSlider(const char* key, double fallback, double minimum, double maximum,
                        std::optional<double> step, int labelWidth, QString (*label)(double),
                        const QString& leadingSymbol = {}, const QString& trailingSymbol = {});

    void buildHotkeys();
    void buildRecordingIndicator();
    void buildClaudeCode();
    void buildWhileDictating();
    void buildReadAloud();
    void buildPrivacy();
    void buildHistory();
    void buildGeneral();
    void buildPermissions();

    void preferenceChanged(const QString& key);
    void refreshBindings();
    void refreshHotkeyWarning();
    void refreshKeyboardAccess();
    void refreshMicrophoneMenu();
    void refreshPermissions();
    void refreshClaude();
    void refreshLogin();
    void setRowShown(const QString& section, const QString& title, bool shown);
    void setRowDimmed(const QString& section, const QString& title, bool dimmed);
    void setCaption(const QString& section, const QString& title, const QString& caption);

    void setLaunchOnLogin(bool enabled);
    void toggleClaude();
    void kindSwitchChanged();
    void askDeleteHistory();
    void askRepair();
    void requestMicrophone();
    static QCoro::Task<void> poll(QPointer<SettingsView> page, CancelToken token);

    QHash<QString, Row> m_rows;                       // "section/title"
    QHash<QString, std::function<void()>> m_bindings; // key → refresh of its control
    bool m_syncing = false;

    bool m_launchOnLogin = false;
    MicrophoneAccess::Status m_micStatus = MicrophoneAccess::Status::notDetermined;
    bool m_axTrusted = false;
    std::vector<AudioInputDevices::Device> m_inputDevices;
    std::optional<QString> m_hotkeyWarning;
    std::optional<QString> m_readAloudWarning;
    bool m_toggleUnbound = false;
    bool m_claudeConnected = false;
    std::optional<QString> m_claudeError;
    bool m_microphoneAsked = false;
    int m_pollReads = 0;

    QPointer<QMessageBox> m_deleteHistoryDialog;
    QPointer<QMessageBox> m_repairDialog;
    SafeTask* m_poll = nullptr;
};
