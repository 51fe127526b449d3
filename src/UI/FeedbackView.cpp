#include "UI/FeedbackView.h"

#include "Engine/Paster.h"
#include "Platform/Clipboard.h"
#include "Platform/ReducedMotion.h"
#include "Platform/Workspace.h"
#include "Support/Diagnostics.h"
#include "UI/AuxWindows.h"
#include "UI/ConfettiBurst.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"
#include "UI/Symbols.h"
#include "UI/TechToggle.h"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

using Feedback::Kind;

namespace {

FeedbackView::FileChooser fileChooser;

// The width text may take in the form: the window less its margins and the scroll bar; wrapping
// texts are held to it, or their unwrapped width would widen the whole form.
constexpr int formTextWidth = FeedbackView::contentWidth - 48 - 24;

const QString unreadableImage =
    QStringLiteral("That file isn’t an image Corvalen can read. The existing attachment is untouched.");

struct KindText {
    QString symbol, title, tooltip, placeholder, caption;
};

KindText textOf(Kind kind) {
    switch (kind) {
    case Kind::bug:
        return {QStringLiteral("exclamationmark.triangle"), QStringLiteral("Bug"),
                QStringLiteral("Something's broken"),
                QStringLiteral("What happened, and what did you expect instead?"),
                QStringLiteral("Goes straight to the maintainer.")};
    case Kind::idea:
        return {QStringLiteral("lightbulb"), QStringLiteral("Idea"), QStringLiteral("I have an idea"),
                QStringLiteral("What would you like Corvalen to do?"),
                QStringLiteral("Read by a human, always.")};
    case Kind::other:
        break;
    }
    return {QStringLiteral("text.bubble"), QStringLiteral("Other"), QStringLiteral("Something else"),
            QStringLiteral("Say anything."), QStringLiteral("Read by a human, always.")};
}

DSText* text(const QString& content, const DS::TextStyle& style, const DS::Color& color,
             QWidget* parent = nullptr, int maxWidth = 0) {
    auto* label = new DSText(parent);
    label->setMaxWidth(maxWidth);
    label->setText(content);
    label->setStyle(style);
    label->setColor(DS::Tint{color, 1});
    return label;
}

// A rounded rectangle behind its children: fill, border (dashed or not) and radius as told.
class RoundedBox : public QWidget {
public:
    RoundedBox(DS::Color fill, std::optional<DS::Color> border, double radius, QWidget* parent = nullptr)
        : QWidget(parent), m_fill(fill), m_border(border), m_radius(radius) {}
    void setLook(DS::Color fill, std::optional<DS::Color> border, bool dashed) {
        m_fill = fill;
        m_border = border;
        m_dashed = dashed;
        m_clear = false;
        update();
    }
    void setClear(bool clear) {
        m_clear = clear;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(box, m_radius, m_radius);
        if (!m_clear)
            painter.fillPath(shape, m_fill.resolve());
        if (m_border) {
            QPen pen(m_border->resolve(), 1);
            if (m_dashed)
                pen.setDashPattern({4, 3});
            painter.setPen(pen);
            painter.drawPath(shape);
        }
    }

private:
    DS::Color m_fill;
    std::optional<DS::Color> m_border;
    double m_radius;
    bool m_dashed = false;
    bool m_clear = false;
};

// One kind of the picker: its symbol over its title on a rounded tile; checked is selected.
class KindButton : public QAbstractButton {
public:
    KindButton(Kind kind, QWidget* parent) : QAbstractButton(parent), m_text(textOf(kind)) {
        setCheckable(true);
        setToolTip(m_text.tooltip);
        setAccessibleName(m_text.tooltip);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {100, 10 + 16 + 5 + 14 + 10}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(shape, (selected ? DS::bgRaised : DS::bgSunken).resolve());
        painter.setPen(QPen((selected ? DS::lineStrong : DS::line).resolve(), 1));
        painter.drawPath(shape);
        const QColor ink = (selected ? DS::ink : DS::ink2).resolve();
        Symbols::paint(painter, QRectF(width() / 2.0 - 8, 10, 16, 16), m_text.symbol, ink);
        QFont font = DS::TextStyle{11, QFont::DemiBold, DS::FontDesign::standard}.font();
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QRectF(0, 31, width(), 14), Qt::AlignCenter, m_text.title);
    }

private:
    KindText m_text;
};

// The empty screenshot well: symbol, "Attach a screenshot", and the hint at the far end.
class WellButton : public QAbstractButton {
public:
    explicit WellButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Attach a screenshot"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {300, 12 + 18 + 12}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(12, 12, 16, 18), QStringLiteral("photo.badge.plus"),
                       DS::ink2.resolve());
        painter.setFont(DS::Text::bodyS.font());
        painter.setPen(DS::ink.resolve());
        painter.drawText(QRectF(36, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QStringLiteral("Attach a screenshot"));
        QFont hint = DS::TextStyle{10.5, QFont::Normal, DS::FontDesign::monospaced}.font();
        painter.setFont(hint);
        painter.setPen(DS::ink3.resolve());
        painter.drawText(QRectF(36, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignRight,
                         QStringLiteral("drop, click, or Ctrl+V"));
    }
};

// The attached screenshot, filling 52 × 36 and clipped to a rounded rectangle.
class Thumbnail : public QWidget {
public:
    explicit Thumbnail(QWidget* parent) : QWidget(parent) { setFixedSize(52, 36); }
    void setImage(const QImage& image) {
        m_image = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.setClipPath(shape);
        if (!m_image.isNull()) {
            const QSizeF filled = QSizeF(m_image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(
                QRectF(QPointF((width() - filled.width()) / 2, (height() - filled.height()) / 2), filled),
                m_image);
        }
        painter.setClipping(false);
        painter.setPen(QPen(DS::line.resolve(), 1));
        painter.drawPath(shape);
    }

private:
    QImage m_image;
};

// The footer's band: the page colour with a hairline along its top.
class FooterBand : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), DS::bg.resolve());
        painter.fillRect(QRect(0, 0, width(), 1), DS::line.resolve());
    }
};

QPushButton* linkButton(QWidget* parent) {
    auto* link = new QPushButton(parent);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    QFont font = DS::TextStyle{11, QFont::Normal, DS::FontDesign::standard}.font();
    font.setUnderline(true);
    link->setFont(font);
    link->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: %1; }")
            .arg(DS::ink2.resolve().name(QColor::HexArgb)));
    return link;
}

} // namespace

FeedbackView::FeedbackView(QWidget* parent) : QWidget(parent) {
    setFixedSize(contentWidth, contentHeight);
    m_pages = new QStackedLayout(this);
    m_pages->addWidget(buildForm());
    m_success = buildSuccess();
    m_pages->addWidget(m_success);
    m_pages->setCurrentIndex(0);

    // The well answers the paste command wherever the focus is not in a text field (those paste
    // their own text).
    auto* paste = new QShortcut(QKeySequence::Paste, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(paste, &QShortcut::activated, this, &FeedbackView::pasteScreenshot);
    setKind(Kind::bug);
    refresh();
}

void FeedbackView::setFileChooserForTesting(FileChooser chooser) {
    fileChooser = std::move(chooser);
}

QString FeedbackView::byteLabel(qint64 bytes) {
    if (bytes < 1'000'000)
        return QString::asprintf("%.0f KB", bytes / 1000.0);
    return QString::asprintf("%.1f MB", bytes / 1'000'000.0);
}

QWidget* FeedbackView::buildForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(24, 24, 24, 16);
    stack->setSpacing(0);
    stack->addWidget(text(QStringLiteral("Tell us what's up"), DS::Text::title, DS::ink));
    stack->addSpacing(4);
    stack->addWidget(text(QStringLiteral("Corvalen is new. What you send here shapes what comes next."),
                          DS::Text::bodyS, DS::ink3, nullptr, formTextWidth));
    stack->addSpacing(16);
    stack->addWidget(buildKindPicker());
    stack->addSpacing(12);
    stack->addWidget(buildMessageField());
    stack->addSpacing(12);
    stack->addWidget(buildScreenshotWell());
    stack->addSpacing(12);
    stack->addWidget(buildEmailBlock());
    stack->addSpacing(12);
    stack->addWidget(buildDiagnosticsBlock());
    m_banner = buildErrorBanner();
    stack->addSpacing(12);
    stack->addWidget(m_banner);
    stack->addStretch(1);
    scroll->setWidget(body);
    body->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    column->addWidget(buildFooter());
    return form;
}

QWidget* FeedbackView::buildKindPicker() {
    auto* picker = new QWidget;
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (Kind kind : Feedback::allKinds) {
        auto* button = new KindButton(kind, picker);
        connect(button, &QAbstractButton::clicked, this, [this, kind] { setKind(kind); });
        m_kindButtons.append(button);
        row->addWidget(button, 1);
    }
    return picker;
}

QWidget* FeedbackView::buildMessageField() {
    auto* box = new RoundedBox(DS::bgSunken, DS::line, 10);
    box->setFixedHeight(116);
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(6, 5, 6, 5);
    m_message = new QPlainTextEdit(box);
    m_message->setFrameShape(QFrame::NoFrame);
    m_message->setFont(DS::Text::bodyS.font());
    m_message->viewport()->setAutoFillBackground(false);
    m_message->setAutoFillBackground(false);
    QPalette look = m_message->palette();
    look.setColor(QPalette::Base, Qt::transparent);
    look.setColor(QPalette::Text, DS::ink.resolve());
    look.setColor(QPalette::PlaceholderText, DS::ink3.resolve());
    m_message->setPalette(look);
    m_message->setAccessibleName(QStringLiteral("Your message"));
    inside->addWidget(m_message);
    connect(m_message, &QPlainTextEdit::textChanged, this, &FeedbackView::refresh);
    return box;
}

QWidget* FeedbackView::buildScreenshotWell() {
    auto* well = new RoundedBox(DS::bgSunken, DS::lineStrong, 10);
    m_well = well;
    well->setAcceptDrops(true);
    well->installEventFilter(this);
    auto* stack = new QVBoxLayout(well);
    stack->setContentsMargins(0, 0, 0, 0);

    m_wellButton = new WellButton(well);
    connect(m_wellButton, &QAbstractButton::clicked, this, &FeedbackView::chooseScreenshot);
    stack->addWidget(m_wellButton);

    m_attached = new QWidget(well);
    auto* row = new QHBoxLayout(m_attached);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);
    auto* thumbnail = new Thumbnail(m_attached);
    m_thumbnail = thumbnail;
    row->addWidget(thumbnail);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    m_filename = text({}, DS::TextStyle{13, QFont::DemiBold, DS::FontDesign::standard}, DS::ink, m_attached);
    m_filename->setMaxLines(1);
    m_filename->setMaxWidth(formTextWidth - 16 - 52 - 10 - 10 - 24);
    m_size = text({}, DS::TextStyle{11, QFont::Normal, DS::FontDesign::monospaced}, DS::ink3, m_attached);
    names->addWidget(m_filename);
    names->addWidget(m_size);
    row->addLayout(names, 1);
    m_remove = new IconButton(QStringLiteral("xmark"), IconButtonStyle{DS::ink2}, m_attached);
    m_remove->setToolTip(QStringLiteral("Remove screenshot"));
    m_remove->setAccessibleName(QStringLiteral("Remove screenshot"));
    connect(m_remove, &QAbstractButton::clicked, this, [this] {
        m_screenshot.reset();
        refresh();
    });
    row->addWidget(m_remove);
    stack->addWidget(m_attached);
    return well;
}

QWidget* FeedbackView::buildEmailBlock() {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    m_email = new DSField(block);
    m_email->setPlaceholderText(QStringLiteral("Your email — optional"));
    m_email->setAccessibleName(QStringLiteral("Your email"));
    column->addWidget(m_email);
    column->addWidget(
        text(QStringLiteral("Only so we can tell you when it's fixed. Nothing else is ever sent here."),
             DS::TextStyle{11, QFont::Normal, DS::FontDesign::standard}, DS::ink3, block, formTextWidth));
    return block;
}

QWidget* FeedbackView::buildDiagnosticsBlock() {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* words = new QVBoxLayout();
    words->setSpacing(2);
    words->addWidget(text(QStringLiteral("Include diagnostics"),
                          DS::TextStyle{13, QFont::DemiBold, DS::FontDesign::standard}, DS::ink, block));
    words->addWidget(
        text(QStringLiteral("Version, permissions, your mic and model, and the last 50 log lines."),
             DS::TextStyle{11, QFont::Normal, DS::FontDesign::standard}, DS::ink3, block,
             formTextWidth - 70)); // beside the switch
    auto* link = linkButton(block);
    m_previewLink = link;
    connect(link, &QAbstractButton::clicked, this, &FeedbackView::toggleDiagnosticsPreview);
    words->addWidget(link, 0, Qt::AlignLeft);
    row->addLayout(words, 1);
    row->addSpacing(8);
    m_diagnosticsSwitch = new TechToggle(block);
    m_diagnosticsSwitch->setAccessibleName(QStringLiteral("Include diagnostics"));
    // Only the user's own flips count as touching it; the kind sets it without a click.
    connect(m_diagnosticsSwitch, &QAbstractButton::clicked, this, [this](bool on) {
        m_includeDiagnostics = on;
        m_diagnosticsTouched = true;
        refresh();
    });
    row->addWidget(m_diagnosticsSwitch, 0, Qt::AlignTop);
    column->addLayout(row);

    auto* box = new RoundedBox(DS::bgSunken, DS::line, 10, block);
    m_previewBox = box;
    box->setFixedHeight(110);
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(8, 8, 8, 8);
    m_preview = new QPlainTextEdit(box);
    m_preview->setReadOnly(true);
    m_preview->setFrameShape(QFrame::NoFrame);
    m_preview->setFont(DS::TextStyle{10, QFont::Normal, DS::FontDesign::monospaced}.font());
    m_preview->viewport()->setAutoFillBackground(false);
    QPalette look = m_preview->palette();
    look.setColor(QPalette::Base, Qt::transparent);
    look.setColor(QPalette::Text, DS::ink2.resolve());
    m_preview->setPalette(look);
    inside->addWidget(m_preview);
    column->addWidget(box);
    return block;
}

QWidget* FeedbackView::buildErrorBanner() {
    auto* banner = new RoundedBox(DS::dangerDim, std::nullopt, 10);
    auto* column = new QVBoxLayout(banner);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    m_bannerText = text({}, DS::Text::bodyS, DS::danger, banner);
    m_bannerText->setMaxWidth(formTextWidth - 20);
    column->addWidget(m_bannerText);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(text(QStringLiteral("Your message is still here."),
                        DS::TextStyle{11, QFont::Normal, DS::FontDesign::standard}, DS::ink3, banner));
    row->addStretch(1);
    m_mailButton =
        new DSButton(QStringLiteral("Send by email instead"), GhostButtonStyle{true, DS::ink}, banner);
    connect(m_mailButton, &QAbstractButton::clicked, this, &FeedbackView::sendByMail);
    row->addWidget(m_mailButton);
    column->addLayout(row);
    return banner;
}

QWidget* FeedbackView::buildFooter() {
    auto* footer = new FooterBand;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(8);
    m_caption = text({}, DS::TextStyle{11, QFont::Normal, DS::FontDesign::standard}, DS::ink3, footer);
    row->addWidget(m_caption);
    row->addStretch(1);
    m_close = new DSButton(QStringLiteral("Close"), QuietButtonStyle{true}, footer);
    connect(m_close, &QAbstractButton::clicked, this, [] { AuxWindows::close(QStringLiteral("feedback")); });
    row->addWidget(m_close);
    m_send = new DSButton(QStringLiteral("Send"), PrimaryButtonStyle{false}, footer);
    connect(m_send, &QAbstractButton::clicked, this, &FeedbackView::submit);
    row->addWidget(m_send);
    return footer;
}

QWidget* FeedbackView::buildSuccess() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);
    m_confetti = new ConfettiBurst(page);
    grid->addWidget(m_confetti, 0, 0);

    auto* content = new QWidget(page);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(26, 0, 26, 0);
    column->setSpacing(0);
    column->addStretch(1);
    auto* circle = new RoundedBox(DS::okDim, std::nullopt, 26, content);
    circle->setFixedSize(52, 52);
    auto* mark = new QVBoxLayout(circle);
    mark->setContentsMargins(15, 15, 15, 15);
    auto* check = new QWidget(circle);
    check->setFixedSize(22, 22);
    check->installEventFilter(this);
    check->setObjectName(QStringLiteral("checkmark"));
    mark->addWidget(check);
    column->addWidget(circle, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* title =
        text(QStringLiteral("Thanks — that's genuinely useful."), DS::Text::titleS, DS::ink, content);
    title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    m_thanks = text({}, DS::Text::caption, DS::ink2, content);
    m_thanks->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    // Inset on both sides and as wide as the rest, so it wraps and grows as tall as it needs.
    auto* inset = new QHBoxLayout();
    inset->setContentsMargins(40, 0, 40, 0);
    inset->addWidget(m_thanks);
    column->addLayout(inset);
    column->addSpacing(22);
    m_done = new DSButton(QStringLiteral("Done"), PrimaryButtonStyle{false}, content);
    connect(m_done, &QAbstractButton::clicked, this, [] { AuxWindows::close(QStringLiteral("feedback")); });
    column->addWidget(m_done, 0, Qt::AlignHCenter);
    column->addStretch(1);
    grid->addWidget(content, 0, 0);
    m_confetti->lower();
    return page;
}

QAbstractButton* FeedbackView::kindButton(Kind kind) const {
    return m_kindButtons.value(static_cast<int>(kind));
}

bool FeedbackView::canSend() const {
    return !m_sending && !m_message->toPlainText().trimmed().isEmpty();
}

QString FeedbackView::footerCaption() const {
    return m_caption->text();
}

QString FeedbackView::thanksText() const {
    return m_thanks->text();
}

void FeedbackView::setKind(Kind kind) {
    m_kind = kind;
    if (!m_diagnosticsTouched)
        m_includeDiagnostics = kind == Kind::bug;
    refresh();
}

void FeedbackView::setError(std::optional<QString> error) {
    m_error = std::move(error);
    refresh();
}

void FeedbackView::refresh() {
    const KindText words = textOf(m_kind);
    for (int i = 0; i < m_kindButtons.size(); ++i) {
        m_kindButtons[i]->setChecked(i == static_cast<int>(m_kind));
        m_kindButtons[i]->setAccessibleDescription(i == static_cast<int>(m_kind) ? QStringLiteral("selected")
                                                                                 : QString());
    }
    m_message->setPlaceholderText(words.placeholder);
    m_message->setAccessibleDescription(words.placeholder);
    m_caption->setText(words.caption);

    m_wellButton->setVisible(!m_screenshot);
    m_attached->setVisible(m_screenshot.has_value());
    auto* well = static_cast<RoundedBox*>(m_well);
    if (m_screenshot) {
        well->setLook(DS::bgSunken, DS::line, false);
        static_cast<Thumbnail*>(m_thumbnail)->setImage(m_screenshot->preview);
        m_filename->setText(m_screenshot->filename);
        m_size->setText(byteLabel(m_screenshot->byteCount()));
    } else {
        well->setLook(DS::signalDim, m_dropTargeted ? DS::signalInk : DS::lineStrong, true);
        well->setClear(!m_dropTargeted);
    }

    m_diagnosticsSwitch->setChecked(m_includeDiagnostics);
    m_previewLink->setText(m_showDiagnostics ? QStringLiteral("Hide what's included")
                                             : QStringLiteral("See exactly what's included"));
    m_previewBox->setVisible(m_showDiagnostics);
    if (m_preview->toPlainText() != m_diagnosticsText)
        m_preview->setPlainText(m_diagnosticsText);

    m_banner->setVisible(m_error.has_value());
    m_bannerText->setText(m_error.value_or(QString()));

    m_send->setText(m_sending ? QStringLiteral("Sending…") : QStringLiteral("Send"));
    m_send->updateGeometry();
    m_send->setEnabled(canSend());
    // Dimmed only while disabled: a fully opaque effect still stands between the button and
    // its parent's rendering, and Qt then leaves the button out of a parent's render().
    if (canSend()) {
        m_send->setGraphicsEffect(nullptr);
    } else if (!m_send->graphicsEffect()) {
        auto* dim = new QGraphicsOpacityEffect(m_send);
        dim->setOpacity(0.4);
        m_send->setGraphicsEffect(dim);
    }

    // The address as it was sent: one of blanks only is no address to hear back at.
    const QString email = m_email->text().trimmed();
    m_thanks->setText(email.isEmpty()
                          ? QStringLiteral("We read every one. Fixes and ideas show up in What's New.")
                          : QStringLiteral("We read every one. You'll hear back at ") + email +
                                QStringLiteral(" when it's fixed — often in the next update."));
    // The success page's layout asks the text for one line only; it gets the height its wrap needs.
    m_thanks->setMinimumHeight(m_thanks->heightForWidth(contentWidth - 52 - 80));
    if (m_sent && m_pages->currentIndex() != 1) {
        m_pages->setCurrentIndex(1);
        if (!ReducedMotion::isOn()) {
            auto* fade = new QGraphicsOpacityEffect(m_success);
            m_success->setGraphicsEffect(fade);
            auto* appear = new QPropertyAnimation(fade, "opacity", m_success);
            appear->setStartValue(0.0);
            appear->setEndValue(1.0);
            appear->setDuration(DS::Motion::state().durationMs);
            appear->setEasingCurve(DS::Motion::state().curve);
            connect(appear, &QPropertyAnimation::finished, m_success,
                    [this] { m_success->setGraphicsEffect(nullptr); });
            appear->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
}

void FeedbackView::toggleDiagnosticsPreview() {
    m_showDiagnostics = !m_showDiagnostics;
    refresh();
    if (m_showDiagnostics && m_diagnosticsText.isEmpty())
        fetchDiagnostics(this);
}

QCoro::Task<QString> FeedbackView::fetchDiagnostics(QPointer<FeedbackView> view) {
    // One report per window: a fetch in flight is shared, a finished one reused.
    if (!view->m_diagnosticsText.isEmpty())
        co_return view->m_diagnosticsText;
    if (view->m_diagnosticsFetch) {
        const SharedCompletion<QString> pending = *view->m_diagnosticsFetch;
        co_return co_await pending;
    }
    SharedCompletion<QString> fetch;
    view->m_diagnosticsFetch = fetch;
    auto building = Diagnostics::report();
    const QString report = co_await std::move(building);
    fetch.complete(report);
    if (view) {
        view->m_diagnosticsText = report;
        view->refresh();
    }
    co_return report;
}

void FeedbackView::submit() {
    if (!canSend())
        return;
    m_sending = true;
    setError(std::nullopt);
    submitting(this);
}

QCoro::Task<void> FeedbackView::submitting(QPointer<FeedbackView> view) {
    if (view->m_includeDiagnostics && view->m_diagnosticsText.isEmpty()) {
        auto fetching = fetchDiagnostics(view);
        co_await std::move(fetching);
        if (!view)
            co_return;
    }
    // What the form holds now: edits made while the diagnostics were gathered count.
    const Kind kind = view->m_kind;
    const QString message = view->m_message->toPlainText();
    const QString email = view->m_email->text().trimmed();
    const std::optional<QString> diagnostics =
        view->m_includeDiagnostics ? std::optional<QString>(view->m_diagnosticsText) : std::nullopt;
    const std::optional<Feedback::Attachment> screenshot = view->m_screenshot;
    auto sending = Feedback::send(kind, message, email, diagnostics, screenshot);
    const std::optional<Feedback::SendError> failure = co_await std::move(sending);
    // The window may have closed meanwhile: then nothing of it is left to touch.
    if (!view)
        co_return;
    view->m_sending = false;
    if (failure)
        view->m_error = failure->errorDescription();
    else
        view->m_sent = true;
    view->refresh();
}

void FeedbackView::sendByMail() {
    const std::optional<QUrl> url = Feedback::mailtoFallback(
        m_kind, m_message->toPlainText(),
        m_includeDiagnostics ? std::optional<QString>(m_diagnosticsText) : std::nullopt);
    if (url)
        Workspace::shared().openUrl(*url);
}

void FeedbackView::chooseScreenshot() {
    Clipboard* clipboard = Paster::clipboard();
    if (clipboard && Feedback::clipboardHasImage(*clipboard)) {
        pasteScreenshot();
        return;
    }
    std::optional<QString> file;
    if (fileChooser) {
        file = fileChooser();
    } else {
        const QString chosen =
            QFileDialog::getOpenFileName(this, QStringLiteral("Choose a screenshot to attach"), QString(),
                                         QStringLiteral("Images (*.png *.jpg *.jpeg *.tif *.tiff *.gif)"));
        if (!chosen.isEmpty())
            file = chosen;
    }
    if (file)
        adopting(this, Feedback::attachment(*file));
}

void FeedbackView::pasteScreenshot() {
    Clipboard* clipboard = Paster::clipboard();
    if (!clipboard) {
        adopt(std::nullopt);
        return;
    }
    adopting(this, Feedback::attachmentFromPasteboard(*clipboard));
}

bool FeedbackView::loadDrop(const QMimeData& data) {
    if (data.hasUrls() && !data.urls().isEmpty()) {
        // Only the first item counts.
        const QUrl url = data.urls().constFirst();
        if (url.isLocalFile())
            adopting(this, Feedback::attachment(url.toLocalFile()));
        return true;
    }
    if (data.hasImage()) {
        const QImage image = qvariant_cast<QImage>(data.imageData());
        if (!image.isNull())
            adopting(this, Feedback::attachment(image, QStringLiteral("screenshot.png")));
        return true;
    }
    return false;
}

QCoro::Task<void> FeedbackView::adopting(QPointer<FeedbackView> view,
                                         QCoro::Task<std::optional<Feedback::Attachment>> task) {
    std::optional<Feedback::Attachment> attachment = co_await std::move(task);
    if (view)
        view->adopt(std::move(attachment));
}

void FeedbackView::adopt(std::optional<Feedback::Attachment> attachment) {
    if (attachment) {
        m_error.reset();
        m_screenshot = std::move(attachment);
    } else {
        m_error = unreadableImage;
    }
    refresh();
}

bool FeedbackView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_well) {
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            if (drag->mimeData()->hasUrls() || drag->mimeData()->hasImage()) {
                drag->acceptProposedAction();
                m_dropTargeted = true;
                refresh();
            }
            return true;
        }
        case QEvent::DragLeave:
            m_dropTargeted = false;
            refresh();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            m_dropTargeted = false;
            if (loadDrop(*drop->mimeData()))
                drop->acceptProposedAction();
            refresh();
            return true;
        }
        default:
            break;
        }
    }
    if (watched->objectName() == QLatin1String("checkmark") && event->type() == QEvent::Paint) {
        auto* mark = static_cast<QWidget*>(watched);
        QPainter painter(mark);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(mark->rect()), QStringLiteral("checkmark"), DS::ok.resolve());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void FeedbackView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), DS::bg.resolve());
}
