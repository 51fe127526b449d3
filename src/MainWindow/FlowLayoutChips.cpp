/*
 * Lays out removable word chips in a grid of equal columns and creates each chip only when its row
 * comes near the visible part of the enclosing scroll area. The height depends only on the word
 * count and the width, so layouts can size the grid before any chip exists. fill() runs on show,
 * on resize and on every vertical scroll. It makes the chips now in range and repositions all
 * chips made so far; chips, once made, are not destroyed here.
 */
#include "MainWindow/FlowLayoutChips.h"

#include "UI/DSChip.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

FlowLayoutChips::FlowLayoutChips(QStringList words, std::function<void(const QString&)> onDelete,
                                 QWidget* parent)
    : QWidget(parent), m_words(std::move(words)), m_onDelete(std::move(onDelete)) {
    m_chips.resize(m_words.size(), nullptr);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int FlowLayoutChips::columnsFor(int width) {
    // Columns are at least 120 wide with 8 between them. A width of 400 gives (400+8)/128 = 3
    // columns; any width under 248 gives 1.
    return std::max(1, (width + spacing) / (minimumColumnWidth + spacing));
}

int FlowLayoutChips::rowHeight() const {
    // Every chip has the same height: one line of the chip font in its padding.
    static const int height = DSChip(QStringLiteral("Ag"), [] {}).sizeHint().height();
    return height;
}

int FlowLayoutChips::heightForWidth(int width) const {
    if (m_words.isEmpty())
        return 0;
    // Ceiling division: 7 words in 3 columns make 3 rows, so the height is 3 row heights plus 2
    // gaps.
    const int rows = int((m_words.size() + columnsFor(width) - 1) / columnsFor(width));
    return rows * rowHeight() + (rows - 1) * spacing;
}

QSize FlowLayoutChips::sizeHint() const {
    // Asks for four minimum columns: 4·120 + 3·8 = 504 wide.
    const int width = 4 * minimumColumnWidth + 3 * spacing;
    return {width, heightForWidth(width)};
}

DSChip* FlowLayoutChips::chip(int index) const {
    return index >= 0 && index < m_chips.size() ? m_chips[index] : nullptr;
}

int FlowLayoutChips::madeChipCount() const {
    return int(std::count_if(m_chips.begin(), m_chips.end(), [](DSChip* chip) { return chip != nullptr; }));
}

void FlowLayoutChips::showEvent(QShowEvent*) {
    if (!m_scroller) {
        // Searched on the first show, once the grid sits in its final parent chain, and not again
        // after a scroll area has been found.
        for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroller = qobject_cast<QAbstractScrollArea*>(up)) {
                m_scroller = scroller;
                // The scroll area moves the content first (its own connection is older), so the
                // visible part is already the new one here.
                connect(scroller->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
                break;
            }
        }
    }
    fill();
}

void FlowLayoutChips::resizeEvent(QResizeEvent*) {
    fill();
}

void FlowLayoutChips::fill() {
    if (m_words.isEmpty() || width() <= 0)
        return;
    const int columns = columnsFor(width());
    const double cellWidth = (width() - (columns - 1) * spacing) / double(columns);
    const int step = rowHeight() + spacing;
    QRect wanted = rect();
    // The wanted band is the viewport plus one viewport height above and below it, clipped to the
    // grid. Without a scroll area, or while the grid is hidden, the whole grid is wanted.
    if (m_scroller && isVisible()) {
        QWidget* viewport = m_scroller->viewport();
        const QRect seen(mapFrom(viewport, QPoint(0, 0)), viewport->size());
        wanted = seen.adjusted(0, -seen.height(), 0, seen.height()).intersected(rect());
    }
    // Rows from the top to the bottom of the band. An empty band gives lastRow -1, so no new chips
    // are made, but chips already made are still placed.
    const int firstRow = std::max(0, wanted.top() / step);
    const int lastRow = wanted.isEmpty() ? -1 : wanted.bottom() / step;
    for (int index = 0; index < m_words.size(); ++index) {
        const int row = index / columns;
        DSChip* chip = m_chips[index];
        if (!chip) {
            if (row < firstRow || row > lastRow)
                continue;
            const QString word = m_words[index];
            chip = new DSChip(
                word, [this, word] { m_onDelete(word); }, this);
            m_chips[index] = chip;
            chip->show();
        }
        const int column = index % columns;
        const int x = int(std::lround(column * (cellWidth + spacing)));
        // The cell width comes from the difference of two rounded edges, so cells tile without
        // drift building up. The chip keeps its own width but never exceeds its cell.
        const int cell = int(std::lround(column * (cellWidth + spacing) + cellWidth)) - x;
        chip->setGeometry(x, row * step, std::min(chip->sizeHint().width(), cell), rowHeight());
    }
}
