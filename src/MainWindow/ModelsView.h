#pragma once

#include "Engine/Formatter.h"
#include "MainWindow/AddModelSheet.h"
#include "UI/DSPage.h"

#include <QHash>
#include <QPointer>

class DSButton;
class IconButton;
class ModelCatalog;
class QVBoxLayout;

// The Models page: the voice models, the read-aloud voice and the language models of the shared
// catalogue, each row with its size, quality meters and install state, and the actions that
// state allows (download, cancel, retry, delete). It changes nothing itself: every action is a
// catalogue operation, and every row follows the catalogue's install states. Main thread.
class ModelsView : public DSPage {
    Q_OBJECT

public:
    explicit ModelsView(QWidget* parent = nullptr);

    // "N%" for a download fraction: its whole percent, truncated. A fraction that is not a
    // number shows 0%, and the text stays within 0–100% whatever the catalogue reports.
    static QString percentText(double fraction);
    // The system model row's caption for an availability.
    static QString systemModelCaption(Formatter::Availability availability);

    // The row of the catalogue model with this id, or null.
    QWidget* row(const QString& id) const;
    // The ids of the rows of each list, in order.
    QStringList voiceRowIds() const;
    QStringList speechRowIds() const;
    QStringList languageRowIds() const;
    // The row that stands for the system language model while the catalogue has none; null otherwise.
    QWidget* systemModelRow() const { return m_systemRow; }
    DSButton* addModelButton() const { return m_addModel; }
    IconButton* numbersButton() const { return m_numbersButton; }
    // The explainer popover while it is open, the add-model sheet while it is presented.
    QWidget* numbersPopover() const { return m_popover; }
    AddModelSheet* addSheet() const { return m_sheet; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildLists();
    void showNumbers();
    void showAddSheet();

    ModelCatalog& m_catalog;
    QVBoxLayout* m_voiceList;
    QVBoxLayout* m_speechList;
    QVBoxLayout* m_languageList;
    QHash<QString, QWidget*> m_rows;
    QStringList m_voiceIds, m_speechIds, m_languageIds;
    QWidget* m_systemRow = nullptr;
    DSButton* m_addModel;
    IconButton* m_numbersButton;
    QPointer<QWidget> m_popover;
    QPointer<AddModelSheet> m_sheet;
};
