/*
 * Builds the Home page: a greeting, the hotkey hint, a grid of statistic cards and up to five of
 * the newest takes, all fed from the shared history store. The store's statsChanged sets new card
 * values and entriesChanged rebuilds the recent rows. Each row gets its record through a loader
 * lookup in fillRecentRecords, which runs again whenever the loader or the store's cache reports
 * records. After each refresh of the folder, rows whose text may still be coming are set back to
 * loading so they look once more. StatGrid places its cards itself in one to four columns, and
 * ShortcutHint switches between a one-row and a two-row build of the same sentence to fit its
 * width.
 */
#include "MainWindow/HomeView.h"

#include "Engine/HotkeyRecorder.h"
#include "Engine/Paster.h"
#include "MainWindow/HistoryRecordLoader.h"
#include "Platform/Clipboard.h"
#include "State/HistoryStore.h"
#include "Support/UILocale.h"
#include "UI/CountingNumber.h"
#include "UI/DS.h"
#include "UI/DSChip.h"
#include "UI/DSText.h"
#include "UI/EmptyStateView.h"
#include "UI/IconButton.h"
#include "UI/Keycap.h"
#include "UI/Panel.h"
#include "UI/SectionLabel.h"

#include <QDateTime>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Used by columnsFor and place: a column is added only when one more 150-wide card and its 12 gap
// fit.
constexpr int gridSpacing = 12;
constexpr int minimumCardWidth = 150;

// A body-styled line in the secondary ink, for the words between the hint's keycaps.
DSText* bodyText(const QString& text, QWidget* parent) {
    auto* label = new DSText(parent);
    label->setStyle(DS::Text::body);
    label->setColor({DS::ink2, 1});
    label->setText(text);
    return label;
}

// A bare row with 6 between its items, the spacing the hint's words and keycaps share.
QHBoxLayout* row6() {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    return row;
}

} // namespace

// The value in the statistics font with its unit following smaller, shrunk to as little as 0.6 of
// its size when the card is narrow. A new number counts to its value while the card is on screen.
class StatGrid::Value : public QWidget {
public:
    // Ignored horizontally so a narrow card can squeeze it below its natural width; paintEvent
    // then shrinks the fonts instead of the card growing.
    Value(const StatCardValue& card, QWidget* parent)
        : QWidget(parent), m_grouped(card.grouped), m_value(card.value), m_unit(card.unit),
          m_counter(new CountingNumber(card.number, this)) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(1);
        // Each step of the count reformats the shown text; the number of digits can change its
        // natural width, so the geometry is updated too.
        connect(m_counter, &CountingNumber::shownChanged, this, [this](qint64 shown) {
            m_value = StatCardValue::format(shown, m_grouped);
            updateGeometry();
            update();
        });
    }
    // The unit takes effect at once. A change of grouping reformats the number currently shown
    // rather than waiting for the next counting step.
    void setCard(const StatCardValue& card) {
        m_unit = card.unit;
        if (card.grouped != m_grouped) {
            m_grouped = card.grouped;
            m_value = StatCardValue::format(m_counter->shown(), m_grouped);
        }
        m_counter->setValue(card.number, isVisible());
        update();
    }
    CountingNumber* counter() const { return m_counter; }
    // As wide as the value and unit at full size, and one stat line high.
    QSize sizeHint() const override { return {naturalWidth(), QFontMetrics(DS::Text::stat.font()).height()}; }
    QString text() const { return m_value + m_unit; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // Example: natural width 200 in a width of 150 gives 0.75; in a width of 100 the ratio 0.5
        // is clamped to 0.6, and the value is then elided to fit.
        const double scale = std::clamp(width() / std::max(1.0, double(naturalWidth())), 0.6, 1.0);
        QFont value = DS::Text::stat.font();
        value.setPixelSize(std::max(1, int(std::lround(value.pixelSize() * scale))));
        QFont unit = DS::Text::data.font();
        unit.setPixelSize(std::max(1, int(std::lround(unit.pixelSize() * scale))));
        const QFontMetricsF valueMetrics(value);
        // The baseline comes from the unscaled stat font, so it stays put as the text shrinks and
        // every card's numbers line up.
        const double baseline = height() - QFontMetricsF(DS::Text::stat.font()).descent();
        painter.setFont(value);
        painter.setPen(DS::ink.resolve());
        const QString shown = valueMetrics.elidedText(m_value, Qt::ElideRight, width());
        painter.drawText(QPointF(0, baseline), shown);
        // The unit follows the value at the scaled size, and only when the value was not cut, so
        // an ellipsis is never followed by a unit.
        if (!m_unit.isEmpty() && shown == m_value) {
            painter.setFont(unit);
            painter.setPen(DS::ink3.resolve());
            painter.drawText(QPointF(valueMetrics.horizontalAdvance(m_value), baseline), m_unit);
        }
    }

private:
    // Rounded up plus one pixel, so fractional advances never clip the last glyph at full size.
    int naturalWidth() const {
        return int(std::ceil(QFontMetricsF(DS::Text::stat.font()).horizontalAdvance(m_value) +
                             QFontMetricsF(DS::Text::data.font()).horizontalAdvance(m_unit))) +
               1;
    }
    bool m_grouped;
    QString m_value;
    QString m_unit;
    CountingNumber* m_counter;
};

namespace {

// The first card's accent: a 2-point gradient bar over its top edge, following its corners.
class AccentBar : public QWidget {
public:
    // Ignores the mouse so clicks reach the card, and filters the card's events to follow its
    // size.
    explicit AccentBar(QWidget* card) : QWidget(card) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        card->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // A strip 2 high across the card's full width, at its top.
        if (event->type() == QEvent::Resize)
            setGeometry(0, 0, parentWidget()->width(), 2);
        // Returns false so the card still handles its own resize.
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        // Clipped to the whole card's rounded shape, its height taken from the card, so the
        // strip's ends follow the top corners.
        card.addRoundedRect(QRectF(0, 0, width(), parentWidget()->height()), Panel::radius, Panel::radius);
        painter.setClipPath(card);
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, DS::signalA.resolve());
        gradient.setColorAt(1, DS::signalB.resolve());
        painter.fillRect(rect(), gradient);
    }
};

// Hands back the value and label widgets through number and label, so the grid can change them
// later without rebuilding the card.
QWidget* statCard(const StatCardValue& card, bool accent, StatGrid::Value** number, DSText** label) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    *number = new StatGrid::Value(card, content);
    column->addWidget(*number);
    *label = new DSText(content);
    (*label)->setLabelLook(DS::ink3);
    (*label)->setText(card.label);
    (*label)->setMaxLines(1);
    (*label)->setMinimumWidth(1);
    (*label)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(*label);
    Panel* framed = panel(content, 18);
    // The bar is a child of the framed panel and tracks the panel's size from then on.
    if (accent)
        new AccentBar(framed);
    return framed;
}

// One of the newest takes: its text, mode, age and a copy button that shows while hovered. Its
// record comes from the store's cache, or later from the record loader; until then the text is
// blank, and "—" once the record is known to be unreadable.
class RecentRow : public QWidget {
public:
    // The age is worked out once, against the current time, when the row is built; it changes only
    // when the rows are rebuilt.
    RecentRow(const HistoryEntry& entry, QWidget* parent) : QWidget(parent), m_entry(entry) {
        m_row = new QHBoxLayout(this);
        m_row->setContentsMargins(16, 14, 16, 14);
        m_row->setSpacing(12);
        m_text = new DSText(this);
        m_text->setStyle(DS::Text::bodyS);
        m_text->setColor({DS::ink, 1});
        m_text->setMaxLines(1);
        m_text->setMinimumWidth(1);
        m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        m_text->setObjectName(QStringLiteral("recentText"));
        m_row->addWidget(m_text, 1);
        auto* age = new DSText(this);
        age->setStyle({11, QFont::Normal, DS::FontDesign::monospaced});
        age->setColor({DS::ink3, 1});
        age->setText(UILocale::relativeDate(entry.date, QDateTime::currentDateTimeUtc()));
        age->setObjectName(QStringLiteral("recentAge"));
        m_row->addWidget(age);
        m_copy = new IconButton(QStringLiteral("doc.on.doc"), IconButtonStyle{DS::ink2}, this);
        m_copy->setToolTip(QStringLiteral("Copy"));
        m_copy->setObjectName(QStringLiteral("recentCopy"));
        // Hidden by opacity, not by visibility, so it keeps its place in the row.
        m_copy->setOpacity(0);
        // One animation serves both directions; fadeCopy gives it new start and end values each
        // time.
        m_fade = new QVariantAnimation(this);
        connect(m_fade, &QVariantAnimation::valueChanged, m_copy,
                [this](const QVariant& value) { m_copy->setOpacity(value.toDouble()); });
        m_fade->setDuration(DS::Motion::reveal().durationMs);
        m_fade->setEasingCurve(DS::Motion::reveal().curve);
        m_row->addWidget(m_copy);
        connect(m_copy, &QAbstractButton::clicked, this, [this] { copy(); });
    }

    const HistoryEntry& entry() const { return m_entry; }
    bool isLoading() const { return m_loading; }
    // A take just saved has a record without its text until the text is written into it, and
    // one being written may not be readable for a moment: such a row looks again after the store
    // has looked at the folder anew.
    bool awaitsText() const { return !m_meta || m_meta->result.isEmpty(); }
    // Makes the next fillRecentRecords ask the loader for this row again.
    void lookAgain() { m_loading = true; }

    // The record as found: loaded (the record), unreadable (none).
    void setRecord(std::optional<RecordingMeta> meta) {
        // No longer loading, so fillRecentRecords passes over the row until lookAgain.
        m_loading = false;
        m_meta = std::move(meta);
        // An unreadable record shows "—", while a loaded record with an empty result shows empty
        // text.
        m_text->setText(m_meta ? m_meta->result : QStringLiteral("—"));
        // Any previous mode chip is removed; a new one goes in at index 1, between the text and
        // the age.
        delete m_chip;
        m_chip = nullptr;
        if (m_meta && !m_meta->modeName.isEmpty()) {
            m_chip = new DSChip(m_meta->modeName, {}, this);
            m_chip->setObjectName(QStringLiteral("recentMode"));
            m_row->insertWidget(1, m_chip);
        }
    }

protected:
    void enterEvent(QEnterEvent*) override { fadeCopy(1); }
    void leaveEvent(QEvent*) override { fadeCopy(0); }

private:
    // Starts from the current opacity, so leaving halfway through a fade-in reverses smoothly
    // without a jump.
    void fadeCopy(double to) {
        m_fade->stop();
        m_fade->setStartValue(m_copy->opacity());
        m_fade->setEndValue(to);
        m_fade->start();
    }
    void copy() {
        Clipboard* clipboard = Paster::clipboard();
        // Does nothing while the record is unknown or unreadable, or when there is no clipboard.
        if (!m_meta || !clipboard)
            return;
        // The transcript goes on the clipboard as UTF-8 under the plain-text type.
        clipboard->write({{QStringLiteral("text/plain"), m_meta->result.toUtf8()}});
    }

    HistoryEntry m_entry;
    bool m_loading = true;
    std::optional<RecordingMeta> m_meta;
    QHBoxLayout* m_row;
    DSText* m_text;
    DSChip* m_chip = nullptr;
    IconButton* m_copy;
    QVariantAnimation* m_fade;
};

// A 1-high line in the line colour between recent rows.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

} // namespace

// ----- ShortcutHint -----

ShortcutHint::ShortcutHint(const QStringList& keys, QWidget* parent)
    : QWidget(parent), m_oneRow(new QWidget(this)), m_twoRow(new QWidget(this)) {
    // Builds the same sentence into a holder: unsplit, the keycaps and the ending follow "or
    // press" on the first row; split, they go on a second row.
    auto fill = [&keys](QWidget* holder, bool split) {
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        QHBoxLayout* first = row6();
        first->addWidget(bodyText(QStringLiteral("Hold"), holder));
        first->addWidget(new Keycap(QStringLiteral("Alt"), holder));
        first->addWidget(bodyText(QStringLiteral("and talk — or press"), holder));
        // Unsplit, the second row is the first, so everything lands on one row.
        QHBoxLayout* second = split ? row6() : first;
        for (const QString& key : keys) {
            auto* cap = new Keycap(key, holder);
            cap->setObjectName(QStringLiteral("hotkey"));
            cap->setAccessibleName(key);
            second->addWidget(cap);
        }
        second->addWidget(bodyText(QStringLiteral("to go hands-free."), holder));
        // The stretch keeps the items packed at the left.
        first->addStretch(1);
        column->addLayout(first);
        if (split) {
            second->addStretch(1);
            column->addLayout(second);
        }
    };
    fill(m_oneRow, false);
    fill(m_twoRow, true);
    // Both builds exist at once; resizeEvent decides which one shows.
    m_twoRow->hide();
}

// Read from the one-row build; both builds hold the same keys in the same order.
QStringList ShortcutHint::keycaps() const {
    QStringList out;
    for (const Keycap* cap : m_oneRow->findChildren<Keycap*>(QStringLiteral("hotkey")))
        out.append(cap->accessibleName());
    return out;
}

QSize ShortcutHint::sizeHint() const {
    return m_oneRow->sizeHint();
}

QSize ShortcutHint::minimumSizeHint() const {
    // No minimum width, since the hint wraps to two rows rather than asking for room.
    return {0, m_oneRow->sizeHint().height()};
}

// Example: a one-row hint 420 wide given 400 reports the two-row height.
int ShortcutHint::heightForWidth(int width) const {
    return width >= m_oneRow->sizeHint().width() ? m_oneRow->sizeHint().height()
                                                 : m_twoRow->sizeHint().height();
}

void ShortcutHint::resizeEvent(QResizeEvent*) {
    // Uses the same test as heightForWidth, so the height the layout gave fits the build that
    // shows.
    m_twoRows = width() < m_oneRow->sizeHint().width();
    m_oneRow->setVisible(!m_twoRows);
    m_twoRow->setVisible(m_twoRows);
    QWidget* shown = m_twoRows ? m_twoRow : m_oneRow;
    shown->setGeometry(0, 0, width(), shown->sizeHint().height());
}

// ----- StatGrid -----

StatGrid::StatGrid(QWidget* parent) : QWidget(parent) {
    // Height-for-width, so the enclosing layout asks heightForWidth for the height the columns
    // need.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Example: width 474 gives (474 + 12) / 162 = 3 columns, exactly three cards of 150 and two gaps;
// width 473 gives 2. The result is clamped to 1 through 4.
int StatGrid::columnsFor(int width) {
    const int fit = (width + gridSpacing) / (minimumCardWidth + gridSpacing);
    return std::clamp(fit, 1, 4);
}

StatCardValue StatCardValue::count(qint64 number, bool grouped, const QString& unit, const QString& label) {
    return {format(number, grouped), unit, label, number, grouped};
}

QString StatCardValue::format(qint64 number, bool grouped) {
    return grouped ? UILocale::groupedNumber(number) : QString::number(number);
}

void StatGrid::setCards(const QList<StatCardValue>& cards) {
    // The same cards with new numbers: they stay, and their numbers count to the new values.
    if (cards.size() == m_cards.size()) {
        // Assumes the same order of cards; only their values and labels change.
        m_values = cards;
        for (qsizetype i = 0; i < cards.size(); ++i) {
            m_numbers[i]->setCard(cards[i]);
            m_labels[i]->setText(cards[i].label);
        }
        return;
    }
    // A different count rebuilds everything. Deleting a card also deletes its value and label, so
    // the lists are cleared with it.
    qDeleteAll(m_cards);
    m_cards.clear();
    m_numbers.clear();
    m_labels.clear();
    m_values = cards;
    for (int i = 0; i < cards.size(); ++i) {
        Value* number = nullptr;
        DSText* label = nullptr;
        // Only the first card has the accent bar.
        QWidget* card = statCard(cards[i], i == 0, &number, &label);
        // No layout holds the cards; place sets their geometry.
        card->setParent(this);
        card->show();
        m_cards.append(card);
        m_numbers.append(number);
        m_labels.append(label);
    }
    // Placed at once for the current width; updateGeometry lets the layout ask for the new height.
    place(width());
    updateGeometry();
}

QStringList StatGrid::shownTexts() const {
    QStringList out;
    for (const Value* number : m_numbers)
        out << number->text();
    return out;
}

CountingNumber* StatGrid::counter(int card) const {
    // Out of range gives null.
    return card >= 0 && card < m_numbers.size() ? m_numbers[card]->counter() : nullptr;
}

int StatGrid::heightForWidth(int width) const {
    if (m_cards.isEmpty())
        return 0;
    const int columns = columnsFor(width);
    // Rows rounded up: 4 cards in 3 columns take 2 rows.
    const int rows = (int(m_cards.size()) + columns - 1) / columns;
    // Every card is given the first card's height.
    const int cardHeight = m_cards.first()->sizeHint().height();
    return rows * cardHeight + (rows - 1) * gridSpacing;
}

QSize StatGrid::sizeHint() const {
    // Exactly four cards and three gaps, 636, which columnsFor turns into 4 columns.
    const int width = 4 * minimumCardWidth + 3 * gridSpacing;
    return {width, heightForWidth(width)};
}

void StatGrid::resizeEvent(QResizeEvent*) {
    place(width());
}

void StatGrid::place(int width) {
    if (m_cards.isEmpty())
        return;
    const int columns = columnsFor(width);
    // Each edge is rounded on its own, so the gaps stay 12 and the cards fill the width exactly.
    // Example: width 500 in 3 columns gives 158.67 per card; column 1 runs from 171 to 329, 158
    // wide.
    const double cardWidth = (width - (columns - 1) * gridSpacing) / double(columns);
    const int cardHeight = m_cards.first()->sizeHint().height();
    for (int i = 0; i < m_cards.size(); ++i) {
        const int column = i % columns;
        const int row = i / columns;
        const int x = int(std::lround(column * (cardWidth + gridSpacing)));
        const int right = int(std::lround(column * (cardWidth + gridSpacing) + cardWidth));
        m_cards[i]->setGeometry(x, row * (cardHeight + gridSpacing), right - x, cardHeight);
    }
}

// ----- HomeView -----

HomeView::HomeView(QWidget* parent)
    : DSPage(new QWidget, parent), m_history(HistoryStore::shared()),
      m_records(new HistoryRecordLoader(m_history, this)) {
    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_greeting = new DSText(content());
    m_greeting->setStyle(DS::Text::display);
    m_greeting->setColor({DS::ink, 1});
    // Set again in showEvent, as the hour may have moved since the page was built.
    m_greeting->setText(greeting(QTime::currentTime().hour()));
    column->addWidget(m_greeting);
    auto* ready = new DSText(content());
    ready->setStyle(DS::Text::display);
    ready->setColor({DS::ink3, 1});
    ready->setText(QStringLiteral("Ready when you are."));
    column->addWidget(ready);
    column->addSpacing(16);
    m_hint = new ShortcutHint(hotkeyKeys(), content());
    column->addWidget(m_hint);
    column->addSpacing(24);
    m_stats = new StatGrid(content());
    column->addWidget(m_stats);
    column->addSpacing(24);
    column->addWidget(new SectionLabel(QStringLiteral("Recent dictations"), content()));
    column->addSpacing(12);
    m_recentHolder = new QVBoxLayout();
    m_recentHolder->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_recentHolder);

    connect(&m_history, &HistoryStore::statsChanged, this, [this] { rebuildStats(); });
    connect(&m_history, &HistoryStore::entriesChanged, this, [this] { rebuildRecent(); });
    // Records arrive from the loader, or from the statistics, which read every record anyway.
    connect(m_records, &HistoryRecordLoader::recordsChanged, this, [this] { fillRecentRecords(); });
    connect(&m_history, &HistoryStore::metaCacheChanged, this, [this] { fillRecentRecords(); });
    // After the store re-reads the folder, rows with no record or an empty transcript look again,
    // picking up text written since.
    connect(&m_history, &HistoryStore::refreshed, this, [this] {
        for (QWidget* row : std::as_const(m_rows))
            if (static_cast<RecentRow*>(row)->awaitsText())
                static_cast<RecentRow*>(row)->lookAgain();
        fillRecentRecords();
    });
    // Builds both sections from what the store already holds, before any refresh.
    rebuildStats();
    rebuildRecent();
}

// Hours 5 to 11 morning, 12 to 17 afternoon; all other hours, including 0 to 4, evening.
QString HomeView::greeting(int hour) {
    if (hour >= 5 && hour <= 11)
        return QStringLiteral("Good morning.");
    if (hour >= 12 && hour <= 17)
        return QStringLiteral("Good afternoon.");
    return QStringLiteral("Good evening.");
}

QStringList HomeView::hotkeyKeys() {
    // With no recorded hotkey, a default combination is shown. The text is split at "+" with empty
    // pieces dropped, so "Ctrl+Alt+Space" becomes three keycaps.
    QString text = HotkeyRecorder::shared().text(ShortcutName::pushToTalk);
    if (text.isEmpty())
        text = QStringLiteral("Ctrl+Alt+Space");
    return text.split(QLatin1Char('+'), Qt::SkipEmptyParts);
}

void HomeView::showEvent(QShowEvent* event) {
    DSPage::showEvent(event);
    // The greeting follows the hour each time the page shows.
    m_greeting->setText(greeting(QTime::currentTime().hour()));
    // Listed on the utility pool: a long history takes a while to list, and the page shows what
    // the store already holds meanwhile.
    m_history.refreshInBackground();
}

void HomeView::rebuildStats() {
    // The card order fixes which card has the accent: the first, words dictated.
    const DictationStats& stats = m_history.stats();
    m_stats->setCards({
        StatCardValue::count(stats.totalWords, true, {}, QStringLiteral("Words dictated")),
        StatCardValue::count(stats.totalDictations, true, {}, QStringLiteral("Dictations")),
        StatCardValue::count(stats.averageWPM, false, QStringLiteral(" wpm"), QStringLiteral("Average pace")),
        StatCardValue::count(stats.streakDays, false, QStringLiteral(" days"), QStringLiteral("Streak")),
    });
}

void HomeView::rebuildRecent() {
    // Removes the previous panel with its rows, or does nothing on the first call, when m_recent
    // is still null; m_rows is cleared because those widgets are gone.
    delete m_recent;
    m_rows.clear();
    m_dividers = 0;
    const QList<HistoryEntry>& entries = m_history.entries();
    m_emptyState = entries.isEmpty();
    if (m_emptyState) {
        m_recent = panel(new EmptyStateView(
                             QStringLiteral("waveform"), QStringLiteral("Nothing here yet"),
                             QStringLiteral("Hold Alt anywhere and start talking. Your words appear here.")),
                         0, content());
    } else {
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // At most the five newest entries, with a divider between each pair.
        const qsizetype shown = std::min<qsizetype>(entries.size(), 5);
        for (qsizetype i = 0; i < shown; ++i) {
            if (i > 0) {
                column->addWidget(new Divider(list));
                ++m_dividers;
            }
            auto* row = new RecentRow(entries[i], list);
            column->addWidget(row);
            m_rows.append(row);
        }
        m_recent = panel(list, 0, content());
    }
    m_recentHolder->addWidget(m_recent);
    // Filled at once, so rows whose records are already cached show their text without waiting for
    // a signal.
    fillRecentRecords();
}

void HomeView::fillRecentRecords() {
    // Never read here: a record the store does not hold yet is read on the utility pool, and the
    // row is filled when it comes back.
    for (QWidget* widget : std::as_const(m_rows)) {
        auto* row = static_cast<RecentRow*>(widget);
        // Rows already settled are skipped until lookAgain marks them again.
        if (!row->isLoading())
            continue;
        const HistoryRecordLoader::Lookup found = m_records->lookup(row->entry());
        // A record still loading leaves the row blank; the loader's recordsChanged or the cache's
        // signal calls this again. The record is copied into the row at once, since the loader's
        // pointer holds only until the cache changes.
        if (found.state == HistoryRecordLoader::State::loaded)
            row->setRecord(*found.record);
        else if (found.state == HistoryRecordLoader::State::unreadable)
            row->setRecord(std::nullopt);
    }
}
