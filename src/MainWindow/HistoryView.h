#pragma once

#include "State/HistoryEntry.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class HistoryDetailView;
class HistoryListModel;
class HistoryRecordLoader;
class HistoryStore;
class QLineEdit;
class QListView;
class QStackedWidget;

// The History page: a search field and the list of saved takes, newest first, beside the selected
// take's detail (or a placeholder). The search keeps the takes whose final transcript contains
// the text, ignoring case in the interface's language; the records it needs that the store has not
// read yet are read on the utility pool, in batches, and kept in the store. Main thread.
class HistoryView : public QWidget {
    Q_OBJECT

public:
    explicit HistoryView(QWidget* parent = nullptr);
    ~HistoryView() override;

    // Whether `text` contains `search` once both are case-folded for the locale.
    static bool matches(const QString& text, const QString& search, const QString& localeName);

    QString search() const;
    void setSearch(const QString& text);
    std::optional<QString> selection() const { return m_selection; }
    void select(const QString& id);
    // The takes the list shows: every take while the search is empty, else the last finished
    // search's matches, in the store's order.
    const QList<HistoryEntry>& filteredEntries() const;
    // Whether a search is still reading records or filtering.
    bool isSearching() const { return m_searching; }

    QListView* list() const { return m_list; }
    QLineEdit* searchField() const { return m_search; }
    // The detail pane while a listed take is selected, else null (the placeholder shows).
    HistoryDetailView* detail() const;
    bool showsPlaceholder() const;

Q_SIGNALS:
    // A search's result is in the list (also when the search was cleared).
    void filtered();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What asks for the list anew: the search text, or the store's list of takes.
    enum class Change { search, history };
    void refilter(Change change);
    void showEntries(const QList<HistoryEntry>& entries, Change change);
    void updateDetail();
    void askForVisibleRecords();
    static QCoro::Task<> runSearch(QPointer<HistoryView> view, quint64 generation, QString search,
                                   Change change);

    struct FoldedText {
        QString source;
        QString folded;
    };

    HistoryStore& m_history;
    HistoryListModel* m_model;
    HistoryRecordLoader* m_records;
    QLineEdit* m_search;
    QListView* m_list;
    QStackedWidget* m_pane;
    QWidget* m_placeholder;
    HistoryDetailView* m_detail = nullptr;
    std::optional<QString> m_selection;
    using FoldedTexts = QHash<QString, FoldedText>;

    // The transcripts folded for the search, by take id, in m_foldedLocale; away on the pool
    // while a search filters.
    FoldedTexts m_folded;
    QString m_foldedLocale;
    quint64 m_generation = 0;
    bool m_searching = false;
};
