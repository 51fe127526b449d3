/*
 * Builds the shell beside the first-run flow: a horizontal splitter with a sunken sidebar and a
 * detail column that holds one page at a time inside a rounded frame. Sidebar rows only write
 * AppState's main section, and the page is rebuilt in reaction to mainSectionChanged, so the
 * selection lives in one place. The footer card follows the active mode key and saved modes. The
 * record button toggles the dictation controller but changes its look only on
 * dictationStateChanged. Each section switch builds a fresh page and drops the old one with its
 * state.
 */
#include "MainWindow/MainWindowView.h"

#include "App/ServiceStandIns.h"
#include "Engine/DictationController.h"
#include "MainWindow/DictionaryView.h"
#include "MainWindow/HelpView.h"
#include "MainWindow/HistoryView.h"
#include "MainWindow/HomeView.h"
#include "MainWindow/ModelsView.h"
#include "MainWindow/ModesView.h"
#include "MainWindow/SettingsView.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "UI/AuxWindows.h"
#include "UI/DS.h"
#include "UI/DSPage.h"
#include "UI/DSText.h"
#include "UI/LogoMark.h"
#include "UI/PageHeader.h"
#include "UI/Panel.h"
#include "UI/Symbols.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QVBoxLayout>
#include <QVariantAnimation>

// The tile of the active mode's symbol: 26 × 26 on DS.signalDim, corner radius 7.
class ModeIconTile : public QWidget {
public:
    explicit ModeIconTile(QWidget* parent) : QWidget(parent) { setFixedSize(26, 26); }
    void setSymbol(const QString& symbol) {
        m_symbol = symbol;
        update();
    }
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        painter.fillPath(shape, DS::signalDim.resolve());
        // The 12-point symbol sits 7 in from each edge, so it is centred: 7 + 12 + 7 = 26.
        Symbols::paint(painter, QRectF(7, 7, 12, 12), m_symbol, DS::signalInk.resolve());
    }

private:
    QString m_symbol;
};

namespace {

// Shared by the corner fill and the border, so both follow one rounded edge.
constexpr double pageCornerRadius = 32;

// A row of the sidebar: the section's symbol and title on a rounded highlight. Checked is current.
class SidebarNavButton : public QAbstractButton {
public:
    SidebarNavButton(SidebarSection section, QWidget* parent) : QAbstractButton(parent), m_section(section) {
        setCheckable(true);
        // The section's raw value is the visible title and the accessible name alike.
        setText(SidebarSections::rawValue(section));
        setAccessibleName(text());
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    SidebarSection section() const { return m_section; }
    QSize sizeHint() const override {
        // Ten above and below the taller of the 22-point symbol column and the title's line
        // height; a 17-point line gives 10 + 22 + 10 = 42.
        return {120, 10 + std::max(22, QFontMetrics(titleFont()).height()) + 10};
    }

protected:
    void enterEvent(QEnterEvent*) override {
        m_hovering = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        m_hovering = false;
        update();
    }
    // The row is clicked as a whole; the selection itself is AppState's, not the button's.
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override {
        const bool current = isChecked();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The current row wins over hover; a transparent fill is skipped by the alpha check below.
        const QColor fill = current      ? DS::bgRaised.resolve()
                            : m_hovering ? DS::line.resolve()
                                         : QColor(Qt::transparent);
        if (fill.alpha() > 0) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 10, 10);
            painter.fillPath(shape, fill);
        }
        QColor symbolColor = current ? DS::signalInk.resolve() : DS::ink2.resolve();
        // Rows other than the current one draw their symbol at three quarters of the colour's own
        // alpha.
        if (!current)
            symbolColor.setAlphaF(symbolColor.alphaF() * 0.75f);
        const QRectF symbolFrame(12, 0, 22, height());
        // The 15-point symbol is centred in a 22-wide column that starts at 12, so its left edge
        // is 23 − 7.5 = 15.5.
        Symbols::paint(painter, QRectF(symbolFrame.center().x() - 7.5, height() / 2.0 - 7.5, 15, 15),
                       SidebarSections::symbol(m_section), symbolColor);
        painter.setFont(titleFont());
        painter.setPen(current || m_hovering ? DS::ink.resolve() : DS::ink2.resolve());
        // The title starts at 12 + 22 + 10 = 44, and width − 56 leaves 12 clear on the right.
        painter.drawText(QRectF(12 + 22 + 10, 0, width() - 56, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
    }

private:
    QFont titleFont() const {
        DS::TextStyle style = DS::Text::body;
        // The weight follows the checked state, so both painting and sizeHint measure with the
        // font currently drawn.
        style.weight = isChecked() ? QFont::DemiBold : QFont::Medium;
        return style.font();
    }
    SidebarSection m_section;
    bool m_hovering = false;
};

// The record button: a gradient microphone disc, or an ink stop disc while recording, cross-faded
// with the state motion.
class RecordButton : public QAbstractButton {
public:
    explicit RecordButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        m_fade.setStartValue(0.0);
        m_fade.setEndValue(1.0);
        m_fade.setDuration(DS::Motion::state().durationMs);
        m_fade.setEasingCurve(DS::Motion::state().curve);
        connect(&m_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
        // The first look is set without a fade; the m_initialised guard lets this first call
        // through even though recording matches the default false.
        setRecording(AppState::shared().dictationState().is(DictationState::Kind::recording), false);
    }
    void setRecording(bool recording, bool animated = true) {
        if (recording == m_recording && m_initialised)
            return;
        m_initialised = true;
        m_recording = recording;
        setToolTip(recording ? QStringLiteral("Stop dictation") : QStringLiteral("Start dictation"));
        setAccessibleName(toolTip());
        // A fade already running is stopped and restarted, so a quick second change fades from the
        // start rather than resuming.
        m_fade.stop();
        if (animated) {
            m_fade.start();
        } else {
            // Without animation the fade is parked at its end; paintEvent treats any fade that is
            // not running as complete.
            m_fade.setCurrentTime(m_fade.duration());
        }
        update();
    }
    bool isRecording() const { return m_recording; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The old look fades out as the new one fades in; at progress 0.3 the old look paints at
        // 0.7 and the new one at 0.3. When the fade is not running, only the current look paints.
        const double progress =
            m_fade.state() == QAbstractAnimation::Running ? m_fade.currentValue().toDouble() : 1.0;
        paintLook(painter, !m_recording, 1 - progress);
        paintLook(painter, m_recording, progress);
    }

private:
    void paintLook(QPainter& painter, bool recording, double opacity) {
        // A fully faded look is not drawn at all.
        if (opacity <= 0)
            return;
        painter.setOpacity(opacity);
        const QRectF disc(rect());
        if (recording) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(DS::ink.resolve());
            painter.drawEllipse(disc);
            // The 10-point stop symbol is 9 in on each side of the 28 disc (9 + 10 + 9), and the
            // 11-point mic below is 8.5 in (8.5 + 11 + 8.5).
            Symbols::paint(painter, QRectF(9, 9, 10, 10), QStringLiteral("stop.fill"), DS::onInk.resolve());
        } else {
            QLinearGradient gradient(disc.topLeft(), disc.bottomRight());
            gradient.setColorAt(0, DS::signalA.resolve());
            gradient.setColorAt(1, DS::signalB.resolve());
            painter.setPen(Qt::NoPen);
            painter.setBrush(gradient);
            painter.drawEllipse(disc);
            Symbols::paint(painter, QRectF(8.5, 8.5, 11, 11), QStringLiteral("mic.fill"),
                           DS::onSignal.resolve());
        }
        // Opacity is reset so the second look and any later painting start at full opacity.
        painter.setOpacity(1);
    }
    bool m_recording = false;
    bool m_initialised = false;
    QVariantAnimation m_fade;
};

// "Send feedback" under the mode card.
class FeedbackButton : public QAbstractButton {
public:
    explicit FeedbackButton(QWidget* parent) : QAbstractButton(parent) {
        setText(QStringLiteral("Send feedback"));
        setToolTip(QStringLiteral("Report a bug or suggest something"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Six above and below the taller of the 14-point symbol and the 12-point font's line height.
    QSize sizeHint() const override { return {120, 6 + std::max(14, QFontMetrics(font12()).height()) + 6}; }
    bool isHovering() const { return m_hovering; }

protected:
    void enterEvent(QEnterEvent*) override {
        m_hovering = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        m_hovering = false;
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_hovering) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 10, 10);
            painter.fillPath(shape, DS::bgSunken.resolve());
        }
        const QColor ink = m_hovering ? DS::ink.resolve() : DS::ink2.resolve();
        Symbols::paint(painter, QRectF(10, height() / 2.0 - 5.5, 11, 11),
                       QStringLiteral("bubble.left.and.text.bubble.right"), ink);
        painter.setFont(font12());
        painter.setPen(ink);
        // The text starts at 10 + 11 + 7 = 28, and width − 38 leaves 10 clear on the right.
        painter.drawText(QRectF(10 + 11 + 7, 0, width() - 38, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
    }

private:
    static QFont font12() { return DS::TextStyle{12, QFont::Medium, DS::FontDesign::standard}.font(); }
    bool m_hovering = false;
};

// Paints the sunken colour over the page's corners and the 1-point border inside its rounded
// edge, on top of whatever page is shown; it takes no input.
class PageCorners : public QWidget {
public:
    explicit PageCorners(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The 8-point inset matches the detail layout's margins, so the frame lines up with the
        // page's edge.
        const QRectF frame = QRectF(rect()).adjusted(8, 8, -8, -8);
        QPainterPath outside;
        outside.addRect(QRectF(rect()));
        QPainterPath inside;
        inside.addRoundedRect(frame, pageCornerRadius, pageCornerRadius);
        // The full rect minus the rounded frame leaves only the margin band and the four corners,
        // which hide the page's square corners.
        painter.fillPath(outside.subtracted(inside), DS::bgSunken.resolve());
        painter.setPen(QPen(DS::line.resolve(), 1));
        painter.setBrush(Qt::NoBrush);
        // Inset by half a point so the 1-point stroke falls on whole pixels inside the frame, with
        // the radius reduced to match.
        painter.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), pageCornerRadius - 0.5,
                                pageCornerRadius - 0.5);
    }
};

class SunkenColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Used directly for the sidebar and as the base of the detail column.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::bgSunken.resolve()); }
};

// The page column keeps its overlay over the page at every size.
class DetailColumn : public SunkenColumn {
public:
    using SunkenColumn::SunkenColumn;
    QWidget* overlay = nullptr;

protected:
    void resizeEvent(QResizeEvent*) override {
        // The overlay is a child but not in the layout, so it has to be given the column's full
        // rect by hand on every resize.
        if (overlay)
            overlay->setGeometry(rect());
    }
};

// A page that later work replaces: the section's title and a plain line.
QWidget* placeholderPage(SidebarSection section) {
    const QString name = SidebarSections::rawValue(section);
    Services::notBuiltYet(name + QStringLiteral("View"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PageHeader(name, QStringLiteral("Not built yet.")));
    return dsPage(content);
}

} // namespace

MainWindowView::MainWindowView(QWidget* parent)
    : QWidget(parent), m_splitter(new QSplitter(Qt::Horizontal, this)), m_sidebar(new SunkenColumn),
      m_detail(new DetailColumn) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_splitter);
    // Copied by the root view as the window's minimum, even while the smaller first-run flow
    // shows.
    setMinimumSize(minimumContentSize);

    // Sidebar.
    auto* sidebarColumn = new QVBoxLayout(m_sidebar);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);

    auto* wordmark = new QHBoxLayout();
    wordmark->setContentsMargins(20, 12, 20, 10);
    wordmark->setSpacing(8);
    wordmark->addWidget(new LogoMark(20, false, DS::ink, m_sidebar));
    auto* name = new DSText(m_sidebar);
    name->setStyle({15, QFont::Bold, DS::FontDesign::standard});
    name->setColor({DS::ink, 1});
    name->setText(QStringLiteral("Corvalen"));
    wordmark->addWidget(name);
    wordmark->addStretch(1);
    sidebarColumn->addLayout(wordmark);

    auto* rows = new QVBoxLayout();
    rows->setContentsMargins(10, 0, 10, 0);
    rows->setSpacing(2);
    // A click only sets AppState's section; the checked state follows later in showSection.
    auto addRow = [&](SidebarSection section) {
        auto* row = new SidebarNavButton(section, m_sidebar);
        connect(row, &QAbstractButton::clicked, this,
                [section] { AppState::shared().setMainSection(section); });
        rows->addWidget(row);
        m_rows.append(row);
    };
    for (SidebarSection section : SidebarSections::upperGroup())
        addRow(section);
    // The stretch pushes the lower group to the bottom of the sidebar.
    rows->addStretch(1);
    for (SidebarSection section : SidebarSections::lowerGroup())
        addRow(section);
    sidebarColumn->addLayout(rows, 1);

    // Footer: the active mode and the feedback button.
    auto* footer = new QVBoxLayout();
    footer->setContentsMargins(10, 8, 10, 10);
    footer->setSpacing(8);
    auto* cardContent = new QWidget;
    auto* card = new QHBoxLayout(cardContent);
    card->setContentsMargins(8, 8, 8, 8);
    card->setSpacing(9);
    m_modeIcon = new ModeIconTile(cardContent);
    card->addWidget(m_modeIcon);
    m_modeName = new DSText(cardContent);
    m_modeName->setStyle({DS::Text::bodyS.size, QFont::DemiBold, DS::FontDesign::standard});
    m_modeName->setColor({DS::ink, 1});
    m_modeName->setMaxLines(1);
    // A long name is cut to one line; the spacer keeps at least 6 before the record button.
    m_modeName->setMinimumWidth(1);
    // With an Ignored horizontal policy, the name's text width never widens the card or the
    // sidebar; the card's stretch decides its width.
    m_modeName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    card->addWidget(m_modeName, 1);
    card->addSpacing(6);
    auto* record = new RecordButton(cardContent);
    m_record = record;
    card->addWidget(record);
    m_modeCard = panel(cardContent, 0, m_sidebar);
    footer->addWidget(m_modeCard);
    m_feedback = new FeedbackButton(m_sidebar);
    footer->addWidget(m_feedback);
    sidebarColumn->addLayout(footer);

    // The click only toggles dictation; the button's look waits for the resulting state change.
    connect(m_record, &QAbstractButton::clicked, this, [] { DictationController::shared().toggle(); });
    connect(m_feedback, &QAbstractButton::clicked, this, [] { AuxWindows::showFeedback(); });

    m_sidebar->setMinimumWidth(sidebarMinWidth);
    m_sidebar->setMaximumWidth(sidebarMaxWidth);

    // Detail column: the page in a rounded frame 8 in from the edges.
    auto* detailLayout = new QVBoxLayout(m_detail);
    detailLayout->setContentsMargins(8, 8, 8, 8);
    m_detailOverlay = new PageCorners(m_detail);
    // The cast holds because m_detail is built as a DetailColumn in the initialiser list.
    static_cast<DetailColumn*>(m_detail)->overlay = m_detailOverlay;

    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detail);
    // Neither column can be dragged shut, and extra width goes only to the detail column.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setCollapsible(0, false);
    m_splitter->setCollapsible(1, false);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setHandleWidth(1);
    // 980 is the main window's initial width, so the detail column starts with what the ideal
    // sidebar leaves.
    m_splitter->setSizes({sidebarIdealWidth, 980 - sidebarIdealWidth});

    AppState& state = AppState::shared();
    connect(&state, &AppState::mainSectionChanged, this,
            [this] { showSection(AppState::shared().mainSection()); });
    connect(&state, &AppState::activeModeKeyChanged, this, [this] { refreshModeCard(); });
    // Only saving the active mode changes the card; saving any other mode is ignored.
    connect(&state, &AppState::modeSaved, this, [this](const QString& key) {
        if (key == AppState::shared().activeModeKey())
            refreshModeCard();
    });
    connect(&state, &AppState::dictationStateChanged, this, [this] {
        // m_record always holds the RecordButton made above, so the cast holds.
        static_cast<RecordButton*>(m_record)->setRecording(
            AppState::shared().dictationState().is(DictationState::Kind::recording));
    });
    // The signals report only later changes, so the card and page are first filled from the
    // current state.
    refreshModeCard();
    showSection(state.mainSection());
}

// Every call makes a new page. Sections without their own view get a placeholder that shows only
// the title and a short line.
QWidget* MainWindowView::makePage(SidebarSection section) {
    switch (section) {
    case SidebarSection::home:
        return new HomeView;
    case SidebarSection::help:
        return new HelpView;
    case SidebarSection::history:
        return new HistoryView;
    case SidebarSection::dictionary:
        return new DictionaryView;
    case SidebarSection::models:
        return new ModelsView;
    case SidebarSection::settings:
        return new SettingsView;
    case SidebarSection::modes:
        return new ModesView;
    default:
        return placeholderPage(section);
    }
}

void MainWindowView::showSection(SidebarSection section) {
    // Every row is set, so at most one stays checked, and none when the section has no row.
    for (QAbstractButton* row : std::as_const(m_rows))
        row->setChecked(static_cast<SidebarNavButton*>(row)->section() == section);
    // The old page goes with its state. It may be the sender of this change (a Help link), so it
    // is deleted once the event loop is back, and taken off screen now.
    if (m_page) {
        m_page->hide();
        m_detail->layout()->removeWidget(m_page);
        m_page->deleteLater();
    }
    m_page = makePage(section);
    // The new page joins the layout after the overlay already exists, so the overlay is raised to
    // keep the corners and border painted above it.
    m_page->setParent(m_detail);
    m_detail->layout()->addWidget(m_page);
    m_page->show();
    m_detailOverlay->raise();
}

void MainWindowView::refreshModeCard() {
    // A key missing from the store falls back to the default voice mode, and an empty icon name
    // falls back to "mic".
    const Mode* stored = Store::shared().mode(AppState::shared().activeModeKey());
    const Mode& mode = stored ? *stored : Mode::defaultVoice();
    m_modeIcon->setSymbol(mode.iconName.isEmpty() ? QStringLiteral("mic") : mode.iconName);
    m_modeName->setText(mode.name);
}

QAbstractButton* MainWindowView::sidebarRow(SidebarSection section) const {
    // Linear search over the rows; null when the section has no row.
    for (QAbstractButton* row : m_rows)
        if (static_cast<SidebarNavButton*>(row)->section() == section)
            return row;
    return nullptr;
}

QString MainWindowView::activeModeName() const {
    return m_modeName->text();
}

QString MainWindowView::activeModeIcon() const {
    return m_modeIcon->symbol();
}

QRect MainWindowView::pageFrame() const {
    // The page's frame within this view, matching the detail column's 8-point margins; a 700 × 600
    // column gives 684 × 584 at (8, 8) inside it.
    return QRect(m_detail->mapTo(this, QPoint(8, 8)), m_detail->size() - QSize(16, 16));
}
