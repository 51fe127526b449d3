#pragma once

#include "Persistence/AppSettingsFile.h"
#include "UI/DSPage.h"

class DSButton;
class DSField;
class FlowLayoutChips;
class QVBoxLayout;

// The Dictionary page: the replacements (what the recogniser hears → what is typed instead) and
// the custom vocabulary of the settings record. Every change is made on the store's record, saved
// at once and copied back into the page, so the next take uses it even when the save fails (that
// failure is not reported). Main thread.
class DictionaryView : public DSPage {
    Q_OBJECT

public:
    explicit DictionaryView(QWidget* parent = nullptr);

    // The page's copy of the settings record: what it draws.
    const AppSettingsFile& settings() const { return m_settings; }
    bool canAddReplacement() const;

    DSField* originalField() const { return m_newOriginal; }
    DSField* withField() const { return m_newWith; }
    DSField* vocabField() const { return m_newVocab; }
    DSButton* addReplacementButton() const { return m_addReplacement; }
    DSButton* addVocabButton() const { return m_addVocab; }
    // One row per replacement, in stored order (each holds a "trash" button named "delete").
    QList<QWidget*> replacementRows() const { return m_rows; }
    // The chips of the vocabulary; null while the empty state shows.
    FlowLayoutChips* chips() const { return m_chips; }

    // Both fields of a replacement and a vocabulary word are stored without leading and trailing
    // spaces, tabs and other horizontal space separators; line breaks and inner spaces stay.
    static QString trimmedWhitespaces(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addReplacement();
    void removeReplacement(const QString& id);
    void addVocab();
    void removeVocab(const QString& word);
    // Saves the store's record (a failure changes nothing here) and copies it into the page.
    void saveAndReload();
    void reload();
    void rebuildReplacements();
    void rebuildVocabulary();
    void updateButtons();

    AppSettingsFile m_settings;
    QVBoxLayout* m_replacementList;
    QVBoxLayout* m_vocabularyTop;
    QWidget* m_vocabularyContent = nullptr;
    FlowLayoutChips* m_chips = nullptr;
    QList<QWidget*> m_rows;
    DSField* m_newOriginal;
    DSField* m_newWith;
    DSField* m_newVocab;
    DSButton* m_addReplacement;
    DSButton* m_addVocab;
};
