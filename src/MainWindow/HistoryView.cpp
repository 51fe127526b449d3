#include "MainWindow/HistoryView.h"

#include "MainWindow/HistoryDetailView.h"
#include "MainWindow/HistoryListModel.h"
#include "MainWindow/HistoryRecordLoader.h"
#include "MainWindow/HistoryRowDelegate.h"
#include "Persistence/RecordingMeta.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/UILocale.h"
#include "UI/DS.h"
#include "UI/EmptyStateView.h"

#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Records read off the main thread per batch: small enough that each hand-back to the store is
// brief, large enough that a long history needs few of them.
constexpr qsizetype readBatch = 512;

// The list inset by 8 at the top and bottom, on the page's colour in either appearance.
class PaddedListView : public QListView {
public:
    explicit PaddedListView(QWidget* parent) : QListView(parent) { setViewportMargins(0, 8, 0, 8); }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter(viewport()).fillRect(viewport()->rect(), DS::bg.resolve());
        QListView::paintEvent(event);
    }
};

// The search field in the shared colours, following the appearance as it paints.
class SearchField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette colours = palette();
        colours.setColor(QPalette::Base, DS::bgRaised.resolve());
        colours.setColor(QPalette::Text, DS::ink.resolve());
        colours.setColor(QPalette::PlaceholderText, DS::ink3.resolve());
        colours.setColor(QPalette::Window, DS::bg.resolve());
        if (colours != palette())
            setPalette(colours);
        QLineEdit::paintEvent(event);
    }
};

HistoryStore::MetaCache readRecords(const QList<HistoryEntry>& entries) {
    HistoryStore::MetaCache read;
    for (const HistoryEntry& entry : entries)
        if (std::optional<RecordingMeta> record = HistoryStore::readRecord(entry))
            read.insert(entry.id, std::move(*record));
    return read;
}

} // namespace

HistoryView::HistoryView(QWidget* parent)
    : QWidget(parent), m_history(HistoryStore::shared()), m_model(new HistoryListModel(this)),
      m_records(new HistoryRecordLoader(m_history, this)) {
    setWindowTitle(QStringLiteral("History"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    outer->addWidget(splitter);

    auto* left = new QWidget(splitter);
    left->setMinimumWidth(200);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(8, 10, 8, 0);
    leftColumn->setSpacing(4);
    m_search = new SearchField(left);
    m_search->setFont(DS::Text::bodyS.font());
    m_search->setTextMargins(6, 4, 6, 4);
    m_search->setPlaceholderText(QStringLiteral("Search dictations"));
    m_search->setClearButtonEnabled(true);
    m_search->setObjectName(QStringLiteral("historySearch"));
    leftColumn->addWidget(m_search);
    m_list = new PaddedListView(left);
    m_list->setObjectName(QStringLiteral("historyList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setModel(m_model);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAttribute(Qt::WA_Hover);
    m_list->setFocusPolicy(Qt::NoFocus);
    QPalette listPalette = m_list->palette();
    listPalette.setColor(QPalette::Base, DS::bg.resolve());
    m_list->setPalette(listPalette);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_list->setItemDelegate(new HistoryRowDelegate(
        *m_records, *m_model, [this](const QString& id) { return m_selection && *m_selection == id; },
        m_list));
    leftColumn->addWidget(m_list, 1);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            select(m_model->entry(index.row()).id);
    });

    m_pane = new QStackedWidget(splitter);
    m_pane->setMinimumWidth(300);
    // Centred in the pane at its own height.
    m_placeholder = new QWidget(m_pane);
    auto* centred = new QVBoxLayout(m_placeholder);
    centred->addStretch(1);
    centred->addWidget(
        new EmptyStateView(QStringLiteral("clock"), QStringLiteral("Your dictations live here"),
                           QStringLiteral("Pick one from the list to read it back."), m_placeholder));
    centred->addStretch(1);
    m_pane->addWidget(m_placeholder);
    splitter->addWidget(left);
    splitter->addWidget(m_pane);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 600});

    connect(m_search, &QLineEdit::textChanged, this, [this] { refilter(Change::search); });
    connect(&m_history, &HistoryStore::entriesChanged, this, [this] {
        refilter(Change::history);
        updateDetail();
    });
    // A record that arrives repaints the rows on screen, which paint from the cache; so does a
    // take found unreadable, whose row then says so.
    connect(&m_history, &HistoryStore::metaCacheChanged, m_list->viewport(), qOverload<>(&QWidget::update));
    connect(m_records, &HistoryRecordLoader::recordsChanged, m_list->viewport(),
            qOverload<>(&QWidget::update));
    m_model->setEntries(m_history.entries());
}

HistoryView::~HistoryView() = default;

void HistoryView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), DS::bg.resolve());
}

void HistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    askForVisibleRecords();
    // The list first paints what the store holds; a long history's folder is listed on the pool
    // and the rows follow when it is in.
    m_history.refreshInBackground();
}

void HistoryView::askForVisibleRecords() {
    // Before the first paint, so that the records of the rows about to show are already being
    // read when the rows ask for them.
    const int rows = m_list->viewport()->height() / HistoryRowDelegate::rowHeight() + 1;
    const QModelIndex top = m_list->indexAt(QPoint(0, 0));
    const int first = top.isValid() ? top.row() : 0;
    for (int row = first; row < std::min<int>(first + rows, int(m_model->entries().size())); ++row)
        m_records->lookup(m_model->entry(row));
}

QString HistoryView::search() const {
    return m_search->text();
}

void HistoryView::setSearch(const QString& text) {
    m_search->setText(text);
}

const QList<HistoryEntry>& HistoryView::filteredEntries() const {
    return m_model->entries();
}

bool HistoryView::matches(const QString& text, const QString& search, const QString& localeName) {
    return UILocale::foldCase(text, localeName).contains(UILocale::foldCase(search, localeName));
}

void HistoryView::select(const QString& id) {
    m_selection = id;
    m_list->viewport()->update();
    updateDetail();
}

HistoryDetailView* HistoryView::detail() const {
    return m_pane->currentWidget() == m_detail ? m_detail : nullptr;
}

bool HistoryView::showsPlaceholder() const {
    return m_pane->currentWidget() == m_placeholder;
}

void HistoryView::updateDetail() {
    // The whole list, not the filtered one: a take the search hides stays in the pane.
    const HistoryEntry* shown = nullptr;
    if (m_selection)
        for (const HistoryEntry& entry : m_history.entries())
            if (entry.id == *m_selection) {
                shown = &entry;
                break;
            }
    if (!shown) {
        m_pane->setCurrentWidget(m_placeholder);
        return;
    }
    if (!m_detail) {
        m_detail = new HistoryDetailView(*shown, m_pane);
        m_pane->addWidget(m_detail);
    } else {
        m_detail->setEntry(*shown);
    }
    m_pane->setCurrentWidget(m_detail);
}

void HistoryView::refilter(Change change) {
    const quint64 generation = ++m_generation;
    const QString text = m_search->text();
    if (text.isEmpty()) {
        m_searching = false;
        showEntries(m_history.entries(), change);
        Q_EMIT filtered();
        return;
    }
    m_searching = true;
    runSearch(QPointer<HistoryView>(this), generation, text, change);
}

void HistoryView::showEntries(const QList<HistoryEntry>& entries, Change change) {
    // A change of the history moves the rows that changed, so the list keeps its scroll position
    // and hover; a new search result replaces the list at once.
    if (change == Change::history)
        m_model->setEntries(entries);
    else
        m_model->replaceEntries(entries);
    m_list->viewport()->update();
}

QCoro::Task<> HistoryView::runSearch(QPointer<HistoryView> view, quint64 generation, QString search,
                                     Change change) {
    // Every take the store has no record for is read once per search (unreadable ones again at
    // each search, as nothing is kept for them), off the main thread and in batches; a newer
    // search, or the page going, drops this one at the next batch.
    QList<HistoryEntry> missing;
    for (const HistoryEntry& entry : view->m_history.entries())
        if (!view->m_history.metaCache().contains(entry.id))
            missing.append(entry);
    for (qsizetype at = 0; at < missing.size(); at += readBatch) {
        auto job = [batch = missing.mid(at, readBatch)] { return readRecords(batch); };
        auto reading = Async::runOffMain(std::move(job), Async::utilityPool());
        HistoryStore::MetaCache read = co_await std::move(reading);
        if (!view || view->m_generation != generation)
            co_return;
        view->m_history.storeMetas(read);
    }
    if (!view || view->m_generation != generation)
        co_return;

    // The filter runs on the pool too: a long history's transcripts are folded there (each once,
    // then kept with the text it came from), so a keystroke costs the main thread almost nothing.
    // The store's list and cache go by implicit sharing.
    const QString localeName = UILocale::name();
    FoldedTexts folded = std::exchange(view->m_folded, {});
    if (localeName != view->m_foldedLocale)
        folded.clear();
    view->m_foldedLocale = localeName;
    auto filter = [entries = view->m_history.entries(), cache = view->m_history.metaCache(),
                   folded = std::move(folded), localeName, search]() mutable {
        const QString needle = UILocale::foldCase(search, localeName);
        QList<HistoryEntry> kept;
        for (const HistoryEntry& entry : entries) {
            const auto record = cache.constFind(entry.id);
            if (record == cache.constEnd())
                continue;
            FoldedText& text = folded[entry.id];
            if (text.folded.isNull() || text.source != record->result) {
                text.source = record->result;
                text.folded = UILocale::foldCase(record->result, localeName);
            }
            if (text.folded.contains(needle))
                kept.append(entry);
        }
        // Let go of the copies here: while one lives, the store's next write to its cache first
        // copies every record.
        cache = HistoryStore::MetaCache();
        entries = QList<HistoryEntry>();
        return std::make_pair(std::move(kept), std::move(folded));
    };
    auto filtering = Async::runOffMain(std::move(filter), Async::utilityPool());
    auto [kept, refolded] = co_await std::move(filtering);
    // A superseded search's folded texts go with it; the next search folds again.
    if (!view || view->m_generation != generation)
        co_return;
    view->m_folded = std::move(refolded);
    view->m_searching = false;
    view->showEntries(kept, change);
    Q_EMIT view->filtered();
}
