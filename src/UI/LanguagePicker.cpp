#include "UI/LanguagePicker.h"

#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/Symbols.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

const DS::TextStyle codeStyle{10, QFont::Normal, DS::FontDesign::monospaced};

// One language of the open list: its name, its code (none for Auto-detect) and a check mark on
// the chosen one, on a tinted rounded background while chosen.
class LanguageRow : public QAbstractButton {
public:
    LanguageRow(SpeechLanguages::Entry entry, bool selected, QWidget* parent)
        : QAbstractButton(parent), m_entry(std::move(entry)) {
        setText(m_entry.name);
        // The check state is the row's selection: the chosen language carries the check mark.
        setCheckable(true);
        setChecked(selected);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        const QFontMetrics name(DS::Text::bodyS.font());
        return {120, std::max(name.height(), 12) + 12};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 6, 6);
            painter.fillPath(shape, DS::signalDim.resolve());
        }
        const QRect inner = rect().adjusted(9, 6, -9, -6);
        int right = inner.right() + 1;
        if (isChecked()) {
            const QRectF mark(right - 11, inner.center().y() - 5.5 + 0.5, 11, 11);
            Symbols::paint(painter, mark, QStringLiteral("checkmark"), DS::signalInk.resolve());
            right = int(mark.left()) - 8;
        }
        if (!m_entry.code.isEmpty()) {
            const QFont font = codeStyle.font();
            const int width = QFontMetrics(font).horizontalAdvance(m_entry.code);
            painter.setFont(font);
            painter.setPen(DS::ink3.resolve());
            painter.drawText(QRect(right - width, inner.top(), width, inner.height()), Qt::AlignVCenter,
                             m_entry.code);
            right -= width + 8;
        }
        const QFont font = DS::Text::bodyS.font();
        const QRect nameRect(inner.left(), inner.top(), std::max(0, right - 4 - inner.left()),
                             inner.height());
        painter.setFont(font);
        painter.setPen(DS::ink.resolve());
        painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(font).elidedText(m_entry.name, Qt::ElideRight, nameRect.width()));
    }

private:
    SpeechLanguages::Entry m_entry;
};

// The list's window: a borderless popup on the raised surface that closes on a click outside.
class Popover : public QWidget {
public:
    explicit Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), DS::bgRaised.resolve());
        painter.setPen(DS::line.resolve());
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

} // namespace

LanguagePicker::LanguagePicker(const QString& code, SpeechLanguages::CodeSet supported,
                               std::optional<QString> modelName, QWidget* parent)
    : QAbstractButton(parent), m_code(code), m_supported(std::move(supported)),
      m_modelName(std::move(modelName)) {
    setText(SpeechLanguages::name(m_code));
    setCursor(Qt::ArrowCursor);
    setFixedSize(sizeHint());
    connect(this, &QAbstractButton::clicked, this, [this] { openPopover(); });
}

void LanguagePicker::setCode(const QString& code) {
    if (code == m_code)
        return;
    m_code = code;
    setText(SpeechLanguages::name(m_code));
    update();
}

void LanguagePicker::setSupported(SpeechLanguages::CodeSet supported, std::optional<QString> modelName) {
    m_supported = std::move(supported);
    m_modelName = std::move(modelName);
    if (isShowing())
        rebuildRows();
}

QList<SpeechLanguages::Entry> LanguagePicker::matches(const QString& query,
                                                      const SpeechLanguages::CodeSet& supported) {
    QList<SpeechLanguages::Entry> offered = SpeechLanguages::offered(supported);
    const QString trimmed = SpeechLanguages::trimmedQuery(query);
    if (trimmed.isEmpty())
        return offered;
    offered.removeIf(
        [&](const SpeechLanguages::Entry& entry) { return !SpeechLanguages::matches(entry, trimmed); });
    return offered;
}

QString LanguagePicker::emptyMessage(const QString& query, const SpeechLanguages::CodeSet& supported,
                                     const std::optional<QString>& modelName) {
    if (const std::optional<SpeechLanguages::Entry> missing =
            SpeechLanguages::unsupportedMatch(query, supported))
        return modelName.value_or(QStringLiteral("This model")) + QStringLiteral(" can\u2019t transcribe ") +
               missing->name + QStringLiteral(" \u2014 use a Whisper model for it.");
    return QStringLiteral("No language matches \u201C") + query + QStringLiteral("\u201D.");
}

bool LanguagePicker::isShowing() const {
    return m_popover && m_popover->isVisible();
}

QWidget* LanguagePicker::popover() const {
    return isShowing() ? m_popover.data() : nullptr;
}

QStringList LanguagePicker::shownCodes() const {
    QStringList codes;
    for (const QAbstractButton* row : m_rows)
        codes.append(row->objectName());
    return codes;
}

QAbstractButton* LanguagePicker::row(const QString& code) const {
    for (QAbstractButton* row : m_rows)
        if (row->objectName() == code)
            return row;
    return nullptr;
}

std::optional<QString> LanguagePicker::shownMessage() const {
    if (!m_message)
        return std::nullopt;
    return m_message->text();
}

void LanguagePicker::closePopover() {
    if (m_popover)
        m_popover->hide();
}

void LanguagePicker::openPopover() {
    if (!m_popover)
        buildPopover();
    // Each opening starts with an empty search.
    m_search->clear();
    rebuildRows();
    const QPoint below = mapToGlobal(QPoint(width() / 2 - popoverSize.width() / 2, height() + 4));
    m_popover->move(below);
    m_popover->show();
    m_search->setFocus();
}

void LanguagePicker::buildPopover() {
    m_popover = new Popover(this);
    m_popover->setFixedSize(popoverSize);
    auto* stack = new QVBoxLayout(m_popover);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* searchBox = new QWidget(m_popover);
    auto* searchLayout = new QVBoxLayout(searchBox);
    searchLayout->setContentsMargins(12, 9, 12, 9);
    m_search = new QLineEdit(searchBox);
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search languages"));
    m_search->setFont(DS::Text::bodyS.font());
    QPalette palette = m_search->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, DS::ink.resolve());
    palette.setColor(QPalette::PlaceholderText, DS::ink3.resolve());
    m_search->setPalette(palette);
    searchLayout->addWidget(m_search);
    stack->addWidget(searchBox);
    stack->addWidget(new Divider(m_popover));

    auto* scroll = new QScrollArea(m_popover);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget(scroll);
    column->setAutoFillBackground(false);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(6, 6, 6, 6);
    m_column->setSpacing(1);
    scroll->setWidget(column);
    // setWidget fills the column with the window colour; the list lies on the popover's surface.
    column->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    stack->addWidget(scroll, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this] { rebuildRows(); });
}

void LanguagePicker::rebuildRows() {
    if (!m_column)
        return;
    while (QLayoutItem* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rows.clear();
    m_message = nullptr;

    QWidget* column = m_column->parentWidget();
    const QString query = m_search->text();
    const QList<SpeechLanguages::Entry> rows = matches(query, m_supported);
    if (rows.isEmpty()) {
        auto* holder = new QWidget(column);
        auto* inset = new QVBoxLayout(holder);
        inset->setContentsMargins(12, 18, 12, 18);
        m_message = new DSText(holder);
        m_message->setStyle(DS::Text::caption);
        m_message->setColor({DS::ink3, 1});
        m_message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        m_message->setText(emptyMessage(query, m_supported, m_modelName));
        // A long message wraps within the list instead of widening it.
        m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        inset->addWidget(m_message);
        m_column->addWidget(holder);
    }
    for (const SpeechLanguages::Entry& entry : rows) {
        auto* row = new LanguageRow(entry, entry.code == m_code, column);
        row->setObjectName(entry.code);
        connect(row, &QAbstractButton::clicked, this, [this, code = entry.code] { pick(code); });
        m_column->addWidget(row);
        m_rows.append(row);
    }
    m_column->addStretch(1);
}

void LanguagePicker::pick(const QString& code) {
    setCode(code);
    closePopover();
    // Picking the chosen row again still writes the code, as the owner's binding expects.
    Q_EMIT codePicked(code);
}

QSize LanguagePicker::sizeHint() const {
    const QFontMetrics metrics(DS::Text::bodyS.font());
    return {buttonWidth, metrics.height() + 12};
}

void LanguagePicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, DS::bgSunken.resolve());
    painter.setPen(QPen(DS::line.resolve(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);

    const QRect inner = rect().adjusted(10, 6, -10, -6);
    const QFont font = DS::Text::bodyS.font();
    const QFontMetrics metrics(font);
    const int chevron = 9;
    const int textWidth = std::min(metrics.horizontalAdvance(text()), inner.width() - chevron - 6);
    painter.setFont(font);
    painter.setPen(DS::ink.resolve());
    painter.drawText(QRect(inner.left(), inner.top(), textWidth, inner.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(text(), Qt::ElideRight, textWidth));
    const QRectF mark(inner.left() + textWidth + 6, inner.center().y() - chevron / 2.0 + 0.5, chevron,
                      chevron);
    Symbols::paint(painter, mark, QStringLiteral("chevron.up.chevron.down"), DS::ink3.resolve());
}
