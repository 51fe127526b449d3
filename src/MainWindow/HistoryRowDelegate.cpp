/*
 * Paints each History row from three inputs: the model's entry, the record loader's answer for it
 * (loaded, loading or unreadable), and the selection callback, which picks the tint and gradient
 * bar. The transcript, or the "Nothing transcribed" note, goes through drawLines, which fills at
 * most two wrapped lines and cuts the last with an ellipsis. The date line sits under however many
 * lines were drawn. rowHeight comes from font metrics alone, so sizeHint never touches a record,
 * and paint restores the painter state it saved.
 */
#include "MainWindow/HistoryRowDelegate.h"

#include "MainWindow/HistoryListModel.h"
#include "MainWindow/HistoryRecordLoader.h"
#include "Persistence/RecordingMeta.h"
#include "Support/UILocale.h"
#include "UI/DS.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace {

constexpr int listPadding = 8; // the list's own inset at each side
constexpr int rowSpacing = 2;  // between rows
// Insets of the content inside the rounded row: padH left and right, padV above the transcript and
// below the date, and lineGap between the two.
constexpr int padH = 10;
constexpr int padV = 8;
constexpr int lineGap = 4;
constexpr double cornerRadius = 8;

QFont dateFont() {
    return DS::TextStyle{9.5, QFont::Normal, DS::FontDesign::monospaced}.font();
}

QFont nothingFont() {
    QFont font = DS::Text::bodyS.font();
    font.setItalic(true);
    return font;
}

// Lays the text out in at most maxLines lines of `width`, the last cut with an ellipsis when
// more would follow, draws it from `top` and returns the number of lines drawn.
int drawLines(QPainter& painter, const QString& text, const QFont& font, double left, double top,
              double width, int maxLines) {
    // The layout is built line by line so the loop can stop at maxLines and remember where the
    // text that did not fit begins.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF metrics(font);
    int whole = 0;
    int restStart = -1;
    layout.beginLayout();
    for (int n = 0; n < maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // Each line is placed one font height below the last, the same step used later for the
        // elided line, so both kinds stack evenly.
        line.setPosition(QPointF(0, n * metrics.height()));
        if (n == maxLines - 1 && line.textStart() + line.textLength() < text.size()) {
            restStart = line.textStart();
            break;
        }
        ++whole;
    }
    layout.endLayout();
    for (int i = 0; i < whole; ++i)
        layout.lineAt(i).draw(&painter, QPointF(left, top));
    if (restStart < 0)
        return whole;
    // The rest on one line, its line breaks as blanks, cut to the width.
    QString rest = text.mid(restStart);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter.setFont(font);
    // drawText takes a baseline point, unlike QTextLine::draw, which takes the top-left corner, so
    // the ascent is added below the whole lines.
    painter.drawText(QPointF(left, top + whole * metrics.height() + metrics.ascent()),
                     metrics.elidedText(rest, Qt::ElideRight, width));
    return whole + 1;
}

} // namespace

HistoryRowDelegate::HistoryRowDelegate(HistoryRecordLoader& records, const HistoryListModel& model,
                                       std::function<bool(const QString&)> isSelected, QObject* parent)
    : QStyledItemDelegate(parent), m_records(records), m_model(model), m_isSelected(std::move(isSelected)) {}

// Example with a body font 15 high and a date font 12 high: ceil(8 + 30 + 4 + 12 + 8) = 62, plus 2
// gives 64.
int HistoryRowDelegate::rowHeight() {
    const double text = 2 * QFontMetricsF(DS::Text::bodyS.font()).height();
    const double date = QFontMetricsF(dateFont()).height();
    return int(std::ceil(padV + text + lineGap + date + padV)) + rowSpacing;
}

QString HistoryRowDelegate::dateLine(const QDateTime& date) {
    return UILocale::formatDate(date, "dMMMjmm");
}

// The height is the same for every row, so the list (set to uniform item sizes) lays out without
// asking the loader for anything.
QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight()};
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // An index past the model's entries paints nothing rather than reading out of range.
    if (!index.isValid() || index.row() >= m_model.entries().size())
        return;
    const HistoryEntry& entry = m_model.entry(index.row());
    // Besides answering, the lookup queues the read of an uncached take, so painting is what asks
    // for the records of rows on screen.
    const HistoryRecordLoader::Lookup record = m_records.lookup(entry);
    const bool selected = m_isSelected(entry.id);
    const bool hovering = option.state & QStyle::State_MouseOver;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Inset by listPadding at each side; the bottom rowSpacing is left unpainted as the gap to the
    // next row.
    const QRectF row = QRectF(option.rect).adjusted(listPadding, 0, -listPadding, -rowSpacing);
    QPainterPath shape;
    shape.addRoundedRect(row, cornerRadius, cornerRadius);
    if (selected) {
        painter->fillPath(shape, DS::bgSunken.resolve());
    } else if (hovering) {
        painter->fillPath(shape, DS::Tint{DS::bgSunken, 0.5f}.resolve());
    }
    if (selected) {
        // A bar 2 wide, 2 in from the row's left edge, stopping 6 short of its top and bottom.
        const QRectF bar(row.left() + 2, row.top() + 6, 2, row.height() - 12);
        QLinearGradient gradient(bar.topLeft(), bar.topRight());
        gradient.setColorAt(0, DS::signalA.resolve());
        gradient.setColorAt(1, DS::signalB.resolve());
        QPainterPath barShape;
        barShape.addRoundedRect(bar, 1, 1);
        painter->fillPath(barShape, gradient);
    }

    const double left = row.left() + padH;
    const double width = row.width() - 2 * padH;
    const double top = row.top() + padV;
    const QFontMetricsF body(DS::Text::bodyS.font());
    int lines;
    if (record.state == HistoryRecordLoader::State::loading) {
        // A line's worth of quiet bar where the transcript will be, so the row does not claim
        // "Nothing transcribed" before its record is known.
        const QRectF bar(left, top + body.height() * 0.25, width * 0.6, body.height() * 0.5);
        QPainterPath barShape;
        barShape.addRoundedRect(bar, bar.height() / 2, bar.height() / 2);
        painter->fillPath(barShape, DS::line.resolve());
        lines = 1;
    } else if (record.record && !record.record->result.isEmpty()) {
        painter->setPen(DS::ink.resolve());
        lines = drawLines(*painter, record.record->result, DS::Text::bodyS.font(), left, top, width, 2);
    } else {
        painter->setPen(DS::ink3.resolve());
        lines =
            drawLines(*painter, QStringLiteral("Nothing transcribed"), nothingFont(), left, top, width, 2);
    }
    // If drawLines reports 0 lines, the date still leaves one line's space above it.
    const double dateTop = top + std::max(1, lines) * body.height() + lineGap;
    painter->setPen(DS::ink3.resolve());
    painter->setFont(dateFont());
    painter->drawText(QPointF(left, dateTop + QFontMetricsF(dateFont()).ascent()), dateLine(entry.date));
    // Undoes the pen, font and antialiasing set above, so the next row starts from the view's
    // state.
    painter->restore();
}
