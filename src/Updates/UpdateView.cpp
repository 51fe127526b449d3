/*
 * Shows the update window: a header, three step cards and a footer whose buttons depend on the
 * installer's phase. Each phaseChanged from the installer stores the new phase in m_shownPhase,
 * and rebuild() discards header, card tray and footer and makes them afresh from it; state() maps
 * the phase and the remembered failed step to each card's look. Return and Escape press whichever
 * buttons the current footer stored in m_return and m_escape. The auto-check box and its
 * preference follow each other both ways, and Later records the offered version as skipped before
 * closing the window.
 */
#include "Updates/UpdateView.h"

#include "Platform/Workspace.h"
#include "Support/AppLinks.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/AuxWindows.h"
#include "UI/CardTray.h"
#include "UI/CardWindowHeader.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/InfoCard.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

using Kind = UpdateInstaller::Phase::Kind;

// A small indeterminate progress indicator: a three-quarter ring turning once a second.
class ActivityRing : public QWidget {
public:
    explicit ActivityRing(QWidget* parent = nullptr) : QWidget(parent), m_turn(new QVariantAnimation(this)) {
        setFixedSize(16, 16);
        m_turn->setStartValue(0.0);
        m_turn->setEndValue(360.0);
        m_turn->setDuration(1000);
        // A loop count of -1 repeats for as long as the animation runs; show and hide start and
        // stop it, so a hidden ring does no work.
        m_turn->setLoopCount(-1);
        connect(m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

protected:
    void showEvent(QShowEvent*) override { m_turn->start(); }
    void hideEvent(QHideEvent*) override { m_turn->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(DS::ok.resolve(), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // Qt arc angles are in sixteenths of a degree and grow counter-clockwise, so the negated
        // angle turns the ring clockwise; 270 * 16 is the three-quarter arc.
        const int start = -static_cast<int>(m_turn->currentValue().toDouble() * 16);
        painter.drawArc(QRectF(2, 2, 12, 12), start, 270 * 16);
    }

private:
    QVariantAnimation* m_turn;
};

QString runningVersion() {
    const QString version = QCoreApplication::applicationVersion();
    // Without an application version the subtitles show "?" instead of a blank.
    return version.isEmpty() ? QStringLiteral("?") : version;
}

} // namespace

QList<UpdateView::Step> UpdateView::steps() {
    return {
        {QStringLiteral("arrow.down.circle"), QStringLiteral("Download"),
         QStringLiteral("The same file ") + AppLinks::site().host() +
             QStringLiteral("/download hands a browser. Nothing about this computer is sent.")},
        {QStringLiteral("checkmark.seal"), QStringLiteral("Verify"),
         QStringLiteral("Signed by Corvalen and exactly the version announced. Anything else is refused.")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("Install and relaunch"),
         QStringLiteral(
             "The new app takes this one’s place and reopens. Your modes, dictionary and history stay "
             "where they are.")},
    };
}

// With phase failed and failedStep 1, card 0 is done, card 1 failed and card 2 pending; with phase
// verifying, card 0 is done, card 1 active and card 2 pending. Idle leaves all three pending.
UpdateView::StepState UpdateView::state(int index, const UpdateInstaller::Phase& phase, int failedStep) {
    int running = -1;
    switch (phase.kind) {
    case Kind::idle:
        return StepState::pending;
    case Kind::downloading:
        running = 0;
        break;
    case Kind::verifying:
        running = 1;
        break;
    case Kind::installing:
        running = 2;
        break;
    case Kind::failed:
        if (index < failedStep)
            return StepState::done;
        return index == failedStep ? StepState::failed : StepState::pending;
    }
    if (index < running)
        return StepState::done;
    return index == running ? StepState::active : StepState::pending;
}

// A null installer falls back to the shared one, and the shown phase starts as the installer's
// current one, so a window opened during a run shows that run's progress.
UpdateView::UpdateView(const QString& offered, UpdateInstaller* installer, QWidget* parent)
    : QWidget(parent), m_offered(offered), m_installer(installer ? installer : &UpdateInstaller::shared()),
      m_shownPhase(m_installer->phase()) {
    setFixedWidth(contentWidth);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(24, 4, 24, 20);
    m_column->setSpacing(20);
    connect(m_installer, &UpdateInstaller::phaseChanged, this, &UpdateView::phaseChanged);
    // Return is the footer's primary button and Escape its quiet one, whichever the phase shows.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* press = new QShortcut(QKeySequence(key), this);
        connect(press, &QShortcut::activated, this, [this] {
            // The busy footer has no primary button, so Return then does nothing.
            if (m_return)
                m_return->click();
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_escape)
            m_escape->click();
    });
    // The checkbox and the preference stay one: a change made elsewhere shows here at once.
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        // setChecked with the value already shown emits no toggled signal, so this does not write
        // the preference back in a loop.
        if (m_autoCheck && key == QLatin1String(PreferenceKeys::autoCheckUpdatesKey))
            m_autoCheck->setChecked(PreferenceKeys::autoCheckUpdates());
    });
    rebuild();
}

void UpdateView::phaseChanged() {
    const UpdateInstaller::Phase phase = m_installer->phase();
    // The failed step is read from the phase shown before this change, so it must be computed
    // before m_shownPhase is overwritten; a failure straight from idle marks the download card.
    if (phase.kind == Kind::failed) {
        // The card of the step that was running when the failure came.
        m_failedStep = m_shownPhase.kind == Kind::installing  ? 2
                       : m_shownPhase.kind == Kind::verifying ? 1
                                                              : 0;
    }
    m_shownPhase = phase;
    rebuild();
}

void UpdateView::rebuild() {
    const UpdateInstaller::Phase& phase = m_shownPhase;
    QString title;
    QString subtitle;
    if (phase.isBusy()) {
        title = QStringLiteral("Updating to Corvalen ") + m_offered;
        subtitle = QStringLiteral(
            "You can close this window. Corvalen reopens on its own when the update is in place.");
    } else if (phase.kind == Kind::failed) {
        title = QStringLiteral("The update didn’t finish");
        subtitle =
            QStringLiteral("Nothing was changed. You’re still on ") + runningVersion() + QStringLiteral(".");
    } else {
        title = QStringLiteral("Corvalen ") + m_offered + QStringLiteral(" is available");
        subtitle = QStringLiteral("You’re on ") + runningVersion() +
                   QStringLiteral(". Here is what Install and Relaunch does.");
    }
    // A phase change may come from inside a click of the footer's own button (Install, Try Again):
    // the old parts go once that click has returned.
    for (QWidget* old : {static_cast<QWidget*>(m_header), m_tray, m_footer}) {
        if (!old)
            continue;
        m_column->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    m_header = new CardWindowHeader(title, subtitle, nullptr, this);
    m_column->insertWidget(0, m_header);

    auto* stack = new QWidget;
    auto* cards = new QVBoxLayout(stack);
    cards->setContentsMargins(12, 12, 12, 12);
    cards->setSpacing(10);
    // card() appends each new card, so the list is emptied first to hold only this build's three.
    m_cards.clear();
    for (int i = 0; i < 3; ++i)
        cards->addWidget(card(i));
    m_tray = cardTray(stack, this);
    m_column->insertWidget(1, m_tray);

    buildFooter();
    m_column->insertWidget(2, m_footer);

    // Parts added to a shown window appear only once the event loop runs, and until then the
    // layout counts them as empty: shown now, so the height below is that of the new parts and
    // not of the margins alone (which left a window without cards or buttons after Install).
    for (QWidget* part : {static_cast<QWidget*>(m_header), m_tray, m_footer})
        part->show();

    // The failure sentence may take more lines than the card's own text: the window follows.
    if (QWidget* window = this->window(); window != this && window->isVisible())
        window->setFixedHeight(heightForWidth(contentWidth));
}

// A card's icon, pill, fill and text follow its step state; a failed card shows the installer's
// failure sentence instead of the step's own text.
QWidget* UpdateView::card(int index) {
    const Step step = steps()[index];
    const StepState s = state(index, m_shownPhase, m_failedStep);
    QWidget* icon = nullptr;
    QWidget* pill = nullptr;
    DS::Color fill = DS::bgRaised;
    DS::Color textColor = DS::ink2;
    QString text = step.text;
    switch (s) {
    case StepState::pending:
        // Pending icons are green while nothing has started and grey behind a running or failed
        // step.
        icon = new SymbolView(step.symbol, 15, m_shownPhase.kind == Kind::idle ? DS::ok : DS::ink3);
        break;
    case StepState::active:
        icon = new ActivityRing;
        pill = new StatusPill(PillKind::ok, QStringLiteral("Now"), false);
        fill = DS::okDim;
        break;
    case StepState::done:
        icon = new SymbolView(QStringLiteral("checkmark.circle.fill"), 15, DS::ok);
        pill = new StatusPill(PillKind::neutral, QStringLiteral("Done"), false);
        break;
    case StepState::failed:
        icon = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 15, DS::danger);
        pill = new StatusPill(PillKind::danger, QStringLiteral("Stopped"), false);
        fill = DS::dangerDim;
        textColor = DS::danger;
        text = m_shownPhase.failure;
        break;
    }
    if (pill)
        pill->setObjectName(QStringLiteral("pill"));
    auto* made = new InfoCard(step.title, text, fill, textColor, icon, pill);
    // The step state is kept on the card as an int property, readable from outside without walking
    // its children.
    made->setProperty("stepState", static_cast<int>(s));
    m_cards.append(made);
    return made;
}

void UpdateView::buildFooter() {
    m_footer = new QWidget(this);
    m_footerRow = new QHBoxLayout(m_footer);
    m_footerRow->setContentsMargins(0, 0, 0, 0);
    m_footerRow->setSpacing(8);
    // All saved pointers are reset before the new footer is made, so the shortcuts and the event
    // filter never reach buttons or a checkbox of the footer being discarded.
    m_autoCheck = nullptr;
    m_autoCheckLabel = nullptr;
    m_return = m_escape = nullptr;
    const auto button = [this](const QString& title, TextButtonStyle style) {
        auto* made = new DSButton(title, style);
        m_footerRow->addWidget(made);
        return made;
    };
    if (m_shownPhase.kind == Kind::idle) {
        // The box and a wrapping label that toggles it: with both buttons at their normal size the
        // sentence does not fit on one line of the 520-wide window.
        const QString caption = QStringLiteral("Check for updates automatically");
        m_autoCheck = new QCheckBox;
        m_autoCheck->setAccessibleName(caption);
        m_autoCheck->setChecked(PreferenceKeys::autoCheckUpdates());
        connect(m_autoCheck, &QCheckBox::toggled, this, [](bool on) {
            Preferences::standard().set(QLatin1String(PreferenceKeys::autoCheckUpdatesKey), on);
        });
        auto* label = new QLabel(caption);
        label->setWordWrap(true);
        label->setFont(DS::Text::bodyS.font());
        QPalette look = label->palette();
        look.setColor(QPalette::WindowText, DS::ink2.resolve());
        label->setPalette(look);
        label->setTextFormat(Qt::PlainText);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The view filters the label's mouse events so that clicking the text toggles the box.
        label->installEventFilter(this);
        m_autoCheckLabel = label;
        m_footerRow->addWidget(m_autoCheck);
        m_footerRow->addWidget(label, 1);
        m_escape = button(QStringLiteral("Later"), QuietButtonStyle{false});
        m_return = button(QStringLiteral("Install and Relaunch"), PrimaryButtonStyle{false});
        connect(m_escape, &QAbstractButton::clicked, this, &UpdateView::later);
        // Install is only started here; the installer ignores the call while a run is going, and
        // its phase changes drive the next rebuild.
        connect(m_return, &QAbstractButton::clicked, this, [this] { m_installer->install(m_offered); });
    } else if (m_shownPhase.isBusy()) {
        m_footerRow->addStretch(1);
        m_escape = button(QStringLiteral("Hide"), QuietButtonStyle{false});
        connect(m_escape, &QAbstractButton::clicked, this, &UpdateView::closeWindow);
    } else {
        DSButton* open = button(QStringLiteral("Open ") + AppLinks::site().host(), QuietButtonStyle{false});
        connect(open, &QAbstractButton::clicked, this,
                [] { Workspace::shared().openUrl(AppLinks::download()); });
        m_footerRow->addStretch(1);
        m_escape = button(QStringLiteral("Close"), QuietButtonStyle{false});
        m_return = button(QStringLiteral("Try Again"), PrimaryButtonStyle{false});
        connect(m_escape, &QAbstractButton::clicked, this, &UpdateView::closeWindow);
        connect(m_return, &QAbstractButton::clicked, this, [this] { m_installer->install(m_offered); });
    }
}

// Only DSButton widgets are listed, in layout order; the checkbox, its label and stretches are
// skipped.
QStringList UpdateView::footerButtons() const {
    QStringList titles;
    for (int i = 0; i < m_footerRow->count(); ++i)
        if (auto* b = qobject_cast<DSButton*>(m_footerRow->itemAt(i)->widget()))
            titles << b->text();
    return titles;
}

DSButton* UpdateView::footerButton(const QString& title) const {
    for (int i = 0; i < m_footerRow->count(); ++i)
        if (auto* b = qobject_cast<DSButton*>(m_footerRow->itemAt(i)->widget()); b && b->text() == title)
            return b;
    return nullptr;
}

// With the wrapping label or card text the layout answers height-for-width, so the window height
// matches the wrapped lines; otherwise the plain size hint is used.
int UpdateView::heightForWidth(int width) const {
    return m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width)
                                         : m_column->totalSizeHint().height();
}

// Saving the offered version as skipped before closing keeps the choice even though the window
// then goes away.
void UpdateView::later() {
    Preferences::standard().set(QLatin1String(PreferenceKeys::updateSkippedVersionKey),
                                m_offered.toStdString());
    closeWindow();
}

void UpdateView::closeWindow() {
    // Closing forgets the window; a run in progress goes on.
    AuxWindows::close(QStringLiteral("update"));
}

bool UpdateView::eventFilter(QObject* watched, QEvent* event) {
    // Only a left-button release on the label counts; clicking the box toggles it, whose signal
    // saves the preference, and the event is consumed.
    if (watched == m_autoCheckLabel && m_autoCheck && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        m_autoCheck->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void UpdateView::paintEvent(QPaintEvent*) {
    // The whole view is filled with the background color on each paint, so no parent background
    // shows through.
    QPainter(this).fillRect(rect(), DS::bg.resolve());
}
