#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <filesystem>
#include <optional>
#include <qcoro/qcorotask.h>

class DSButton;
class DSField;
class DSText;
class QAbstractButton;
class QHBoxLayout;
class QStackedWidget;

// The sheet that adds a Whisper model the catalogue does not ship, from a model-hub repository
// (downloaded once added) or from a folder on this computer (used where it is). It only collects
// the input: the catalogue checks it, adds the row and answers with the sentence to show when it
// refuses. Each source keeps its own name and message. A window-modal dialog; main thread.
class AddModelSheet : public QDialog {
    Q_OBJECT

public:
    enum class Source { huggingFace, localFolder };
    static QString rawValue(Source source);

    explicit AddModelSheet(QWidget* parent = nullptr);

    Source source() const { return m_source; }
    void setSource(Source source);
    bool canAdd() const;
    bool isValidating() const { return m_validating; }
    std::optional<std::filesystem::path> folder() const { return m_folder; }

    DSField* repoField() const { return m_repo; }
    DSField* variantField() const { return m_variant; }
    DSField* hfDisplayNameField() const { return m_hfDisplayName; }
    DSField* localDisplayNameField() const { return m_localDisplayName; }
    DSButton* addButton() const { return m_add; }
    DSButton* cancelButton() const { return m_cancel; }
    DSButton* chooseFolderButton() const { return m_chooseFolder; }
    // The source picker's segment for a source.
    QAbstractButton* segment(Source source) const { return m_segments[int(source)]; }
    QWidget* folderPath() const { return m_folderPath; }
    // The chosen folder's path as drawn beside the button: shortened in the middle when too long.
    QString shownFolderPath() const;
    // The message under each form: hidden while there is none.
    DSText* hfErrorLabel() const { return m_hfError; }
    DSText* localErrorLabel() const { return m_localError; }
    // The folder chooser while it is open.
    QFileDialog* folderDialog() const { return m_folderDialog; }
    // The add button's drawn opacity: 1 when it may act, 0.4 otherwise.
    double addButtonOpacity() const;

private:
    void add();
    void chooseFolder();
    void setHubError(const std::optional<QString>& message);
    void setLocalError(const std::optional<QString>& message);
    void setValidating(bool validating);
    void updateAddButton();
    void fitHeight();
    // Holds only a guarded pointer to the sheet: the catalogue finishes the check (and adds the
    // model) even when the sheet has been closed meanwhile.
    static QCoro::Task<void> addFromHub(QPointer<AddModelSheet> sheet, QString repo, QString variant,
                                        QString displayName);

    Source m_source = Source::huggingFace;
    bool m_validating = false;
    std::optional<std::filesystem::path> m_folder;
    QAbstractButton* m_segments[2];
    QStackedWidget* m_forms;
    DSField* m_repo;
    DSField* m_variant;
    DSField* m_hfDisplayName;
    DSField* m_localDisplayName;
    DSButton* m_add;
    DSButton* m_cancel;
    DSButton* m_chooseFolder;
    QWidget* m_folderPath;
    DSText* m_hfError;
    DSText* m_localError;
    QPointer<QFileDialog> m_folderDialog;
    QWidget* m_body = nullptr;
    QHBoxLayout* m_buttonRow = nullptr;
};
