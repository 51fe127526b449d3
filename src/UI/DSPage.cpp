#include "UI/DSPage.h"

#include "UI/DS.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The scrolled area: the page colour behind a column at most 760 wide, centred. The column is
// placed by hand because a box layout would either stretch it past 760 or shrink it to its hint.
class PageSurface : public QWidget {
public:
    PageSurface(QWidget* column, QScrollArea* page) : m_column(column), m_page(page) {
        column->setParent(this);
        // The scroll area asks the policy, not the widget, whether the height follows the width.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return columnHeight(columnWidth(width)); }
    QSize sizeHint() const override { return m_column->sizeHint(); }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    // The column asks this surface, which has no layout, to lay it out again; the scroll area
    // only learns of it when told, and then sizes the surface for the new height.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            QCoreApplication::postEvent(m_page, new QEvent(QEvent::LayoutRequest));
            resizeEvent(nullptr);
        }
        return QWidget::event(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), DS::bg.resolve());
    }
    void resizeEvent(QResizeEvent*) override {
        const int w = columnWidth(width());
        m_column->setGeometry((width() - w) / 2, 0, w, std::max(height(), columnHeight(w)));
    }

private:
    static int columnWidth(int width) { return std::min(width, DSPage::maxColumnWidth); }
    int columnHeight(int width) const {
        return m_column->hasHeightForWidth() ? m_column->heightForWidth(width)
                                             : m_column->sizeHint().height();
    }
    QWidget* m_column;
    QScrollArea* m_page;
};

} // namespace

DSPage::DSPage(QWidget* content, QWidget* parent)
    : QScrollArea(parent), m_column(new QWidget), m_content(content) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    // The padding lies inside the 760 limit, so the text column is at most 688 wide; with no
    // minimum width the column shrinks with a narrow window and keeps its side padding.
    auto* inner = new QVBoxLayout(m_column);
    inner->setContentsMargins(36, 32, 36, 32);
    inner->setSpacing(0);
    content->setParent(m_column);
    inner->addWidget(content);
    inner->addStretch(1);
    setWidget(new PageSurface(m_column, this));
}

DSPage* dsPage(QWidget* content, QWidget* parent) {
    return new DSPage(content, parent);
}
