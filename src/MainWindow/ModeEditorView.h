#pragma once

#include "Engine/Formatter.h"
#include "Persistence/Mode.h"
#include "UI/SpeechLanguages.h"

#include "UI/DSPage.h"

#include <functional>

class DSButton;
class DSField;
class DSRow;
class DSText;
class LanguagePicker;
struct ModelRef;
class QComboBox;
class QPlainTextEdit;
class QTimer;
class StatusPill;
class TechToggle;

// The right-hand pane of the Modes page: edits a copy of one mode (name, description, speech
// model, language, switches, formatting and its prompt), writes the copy back through
// Store::saveExisting 0.5 s after the last change and at once when it hides, is destroyed or the
// application quits, makes the mode the active one and asks for its deletion. It never creates
// or deletes a mode. Main thread.
class ModeEditorView : public DSPage {
    Q_OBJECT

public:
    using Action = std::function<void()>;

    static constexpr int saveDelayMs = 500;

    // The engine a mode's speech model runs on, as the rows that depend on it see it.
    enum class Engine { whisper, parakeetV2, parakeetV3, cohere };

    ModeEditorView(Mode mode, Action onSaved, Action onDelete, QWidget* parent = nullptr);
    ~ModeEditorView() override;

    const Mode& mode() const { return m_mode; }

    static Engine engineOf(const ModelRef& ref);
    static SpeechLanguages::CodeSet engineLanguageCodes(Engine engine);
    static std::optional<QString> pickerModelName(Engine engine);
    static bool languageUnsupported(Engine engine, const QString& language);
    static QString languageCaption(Engine engine, const QString& language);
    static QString translateCaption(Engine engine);
    static QString formattingCaption(Formatter::Availability availability);
    // The opacity a row is drawn at: 0.4 while dimmed, else 1.
    static double opacityOf(const QWidget* widget);

    Engine engine() const;
    bool isSavePending() const;

    DSText* headerName() const { return m_headerName; }
    DSText* headerDescription() const { return m_headerDescription; }
    DSField* nameField() const { return m_name; }
    DSField* descriptionField() const { return m_description; }
    QComboBox* modelPicker() const { return m_model; }
    DSRow* languageRow() const { return m_languageRow; }
    StatusPill* unsupportedPill() const { return m_unsupported; }
    LanguagePicker* languagePicker() const { return m_language; }
    DSRow* translateRow() const { return m_translateRow; }
    TechToggle* translateSwitch() const { return m_translate; }
    TechToggle* autocapitalizeSwitch() const { return m_autocapitalize; }
    TechToggle* fillerSwitch() const { return m_filler; }
    TechToggle* profanitySwitch() const { return m_profanity; }
    DSRow* formattingRow() const { return m_formattingRow; }
    StatusPill* unavailablePill() const { return m_unavailable; }
    TechToggle* formattingSwitch() const { return m_formatting; }
    QWidget* promptArea() const { return m_promptArea; }
    QPlainTextEdit* promptEditor() const { return m_prompt; }
    DSButton* resetPromptButton() const { return m_resetPrompt; }
    DSRow* activateRow() const { return m_activateRow; }
    DSButton* activateButton() const { return m_activate; }
    DSRow* deleteRow() const { return m_deleteRow; }
    DSButton* deleteButton() const { return m_delete; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* header();
    QWidget* identityPanel();
    QWidget* voicePanel();
    QWidget* formattingPanel();
    QWidget* activatePanel();
    QWidget* deletePanel();

    // Applies an edit to the copy; a change of any field schedules the delayed save.
    void edit(const std::function<void(Mode&)>& change);
    void scheduleSave();
    void saveDelayed();
    void saveNow();
    void writeMode();
    void fillModelPicker();
    void refresh();

    Mode m_mode;
    Action m_onSaved;
    Action m_onDelete;
    QTimer* m_saveTimer;
    QTimer* m_availabilityTimer;
    Formatter::Availability m_availability;

    DSText* m_headerName = nullptr;
    DSText* m_headerDescription = nullptr;
    DSField* m_name = nullptr;
    DSField* m_description = nullptr;
    QComboBox* m_model = nullptr;
    DSRow* m_languageRow = nullptr;
    StatusPill* m_unsupported = nullptr;
    LanguagePicker* m_language = nullptr;
    DSRow* m_translateRow = nullptr;
    TechToggle* m_translate = nullptr;
    TechToggle* m_autocapitalize = nullptr;
    TechToggle* m_filler = nullptr;
    TechToggle* m_profanity = nullptr;
    DSRow* m_formattingRow = nullptr;
    StatusPill* m_unavailable = nullptr;
    TechToggle* m_formatting = nullptr;
    QWidget* m_promptDivider = nullptr;
    QWidget* m_promptArea = nullptr;
    QPlainTextEdit* m_prompt = nullptr;
    DSButton* m_resetPrompt = nullptr;
    DSRow* m_activateRow = nullptr;
    DSButton* m_activate = nullptr;
    DSRow* m_deleteRow = nullptr;
    DSButton* m_delete = nullptr;
};
