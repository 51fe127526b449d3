#include "Onboarding/OnboardingView.h"

#include "App/AppDelegate.h"
#include "Engine/HotkeyManager.h"
#include "Engine/Permissions.h"
#include "HUD/WaveformView.h"
#include "MainWindow/ModelNumbers.h"
#include "MainWindow/ModelsView.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/MicrophoneAccess.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/Async.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"
#include "UI/Keycap.h"
#include "UI/LogoMark.h"
#include "UI/Panel.h"
#include "UI/SignalProgress.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

OnboardingView::Facilities& facilities() {
    static OnboardingView::Facilities set;
    return set;
}

InputTrust& inputTrust() {
    return facilities().trust ? *facilities().trust : AppDelegate::sessionInputTrust();
}

MicrophoneAccess& microphone() {
    return facilities().microphone ? *facilities().microphone : MicrophoneAccess::standard();
}

bool x11Session() {
    return facilities().x11Session.value_or(KeyboardPlatform::sessionIsX11());
}

DSText* text(const QString& value, DS::TextStyle style, DS::Color color, QWidget* parent, int maxWidth = 0) {
    auto* label = new DSText(parent);
    label->setStyle(style);
    label->setColor({color, 1});
    if (maxWidth > 0)
        label->setMaxWidth(maxWidth);
    label->setText(value);
    return label;
}

// A title in one or two lines, as each page after the first opens.
void addTitle(QVBoxLayout* column, const QString& first, const QString& second, QWidget* parent) {
    column->addWidget(text(first, DS::Text::display, DS::ink, parent));
    if (!second.isEmpty())
        column->addWidget(text(second, DS::Text::display, DS::ink, parent));
}

constexpr DS::TextStyle footnote{11, QFont::Normal, DS::FontDesign::standard};

// Widgets replaced while one of their own buttons is being clicked go once the click is over.
void discard(QWidget* widget) {
    if (!widget)
        return;
    widget->hide();
    widget->deleteLater();
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* inner = item->layout())
            clear(inner);
        discard(item->widget());
        delete item;
    }
}

// The page dots: one bar a page, the current one in the signal gradient, those before it faint,
// those after it a line.
class PageDots : public QWidget {
public:
    PageDots(int steps, QWidget* parent) : QWidget(parent), m_steps(steps) {
        setFixedSize(m_steps * 20 + std::max(0, m_steps - 1) * 6, 12);
    }
    void setStep(int step) {
        m_step = step;
        update();
    }
    QColor colorOf(int bar) const {
        if (bar == m_step)
            return DS::signalA.resolve();
        if (bar < m_step) {
            QColor faint = DS::ink3.resolve();
            faint.setAlphaF(faint.alphaF() * 0.5f);
            return faint;
        }
        return DS::lineStrong.resolve();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (int bar = 1; bar <= m_steps; ++bar) {
            const QRectF rect((bar - 1) * 26.0, (height() - 3) / 2.0, 20, 3);
            QPainterPath shape;
            shape.addRoundedRect(rect, 2, 2);
            if (bar == m_step) {
                QLinearGradient gradient(rect.topLeft(), rect.topRight());
                gradient.setColorAt(0, DS::signalA.resolve());
                gradient.setColorAt(1, DS::signalB.resolve());
                painter.fillPath(shape, gradient);
            } else {
                painter.fillPath(shape, colorOf(bar));
            }
        }
    }

private:
    int m_steps;
    int m_step = 1;
};

// Two hairlines in the line colour above and below the waveform.
class RuledBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width(), 1), DS::line.resolve());
        painter.fillRect(QRectF(0, height() - 1, width(), 1), DS::line.resolve());
    }
};

// The icon of a permission row: the symbol in a sunken rounded square.
class IconTile : public QWidget {
public:
    IconTile(const QString& symbol, QWidget* parent) : QWidget(parent) {
        setFixedSize(34, 34);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SymbolView(symbol, 14, DS::ink2, this), 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 9, 9);
        painter.fillPath(shape, DS::bgSunken.resolve());
    }
};

} // namespace

void OnboardingView::setFacilities(Facilities set) {
    facilities() = set;
}

OnboardingView::OnboardingView(int steps, QWidget* parent) : QWidget(parent), m_steps(std::max(1, steps)) {
    setObjectName(QStringLiteral("onboarding"));
    setMinimumSize(620, 480);
    m_micGranted = microphone().status() == MicrophoneAccess::Status::granted;
    m_axTrusted = inputTrust().isTrusted();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page area shows the flow's own background, in either appearance.
    scroll->viewport()->setAutoFillBackground(false);
    auto* surface = new QWidget;
    surface->setObjectName(QStringLiteral("pageSurface"));
    m_pageArea = new QVBoxLayout(surface);
    m_pageArea->setContentsMargins(56, 40, 56, 12);
    m_pageArea->setSpacing(0);
    scroll->setWidget(surface);
    // setWidget makes the page paint the window colour; the flow's background shows instead.
    surface->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    auto* footer = new QWidget(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(56, 18, 56, 26);
    row->setSpacing(14);
    m_dots = new PageDots(m_steps, footer);
    row->addWidget(m_dots, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_back = new DSButton(QStringLiteral("Back"), GhostButtonStyle{.small = true, .tint = DS::ink}, footer);
    m_back->setObjectName(QStringLiteral("back"));
    connect(m_back, &QAbstractButton::clicked, this, [this] { showStep(m_step - 1); });
    row->addWidget(m_back);
    m_continue = new DSButton(QStringLiteral("Continue"), PrimaryButtonStyle{}, footer);
    m_continue->setObjectName(QStringLiteral("continue"));
    connect(m_continue, &QAbstractButton::clicked, this, [this] { showStep(m_step + 1); });
    row->addWidget(m_continue);
    m_finish = new DSButton(QStringLiteral("Start Dictating"), PrimaryButtonStyle{}, footer);
    m_finish->setObjectName(QStringLiteral("finish"));
    connect(m_finish, &QAbstractButton::clicked, this, &OnboardingView::finish);
    row->addWidget(m_finish);
    column->addWidget(footer);

    ModelCatalog& catalog = ModelCatalog::shared();
    connect(&catalog, &ModelCatalog::installStatesChanged, this, [this] {
        rebuildModelRow();
        refreshFooter();
    });
    connect(&catalog, &ModelCatalog::customModelsChanged, this, [this] {
        rebuildModelRow();
        refreshFooter();
    });
    connect(&AppState::shared(), &AppState::lastResultChanged, this, &OnboardingView::refreshResult);

    // The grants are read every 1.5 s while the flow shows, on every page, so a grant or a
    // revocation made in the system settings shows without a click.
    m_poll = new QTimer(this);
    m_poll->setInterval(1500);
    connect(m_poll, &QTimer::timeout, this, &OnboardingView::pollOnce);
    showStep(1);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), DS::bg.resolve());
}

QList<QColor> OnboardingView::dotColors() const {
    QList<QColor> colors;
    for (int bar = 1; bar <= m_steps; ++bar)
        colors.append(static_cast<PageDots*>(m_dots)->colorOf(bar));
    return colors;
}

void OnboardingView::showStep(int step) {
    m_step = std::clamp(step, 1, m_steps);
    clear(m_pageArea);
    m_permissionRows = nullptr;
    m_modelRow = nullptr;
    m_result = nullptr;

    QWidget* page = nullptr;
    switch (m_step) {
    case 1:
        page = makeWelcome();
        break;
    case 2:
        page = makePermissions();
        break;
    case 3:
        page = makeModel();
        break;
    default:
        page = makeTryIt();
        break;
    }
    page->setMaximumWidth(620);
    m_page = page;
    m_pageArea->addStretch(1);
    // The column takes up to its 620 points and sits in the middle of the width; a layout
    // alignment would shrink it to its content's width, which moves each page's leading edge.
    auto* centred = new QHBoxLayout;
    centred->setSpacing(0);
    centred->addStretch(1);
    centred->addWidget(page, 1000);
    centred->addStretch(1);
    m_pageArea->addLayout(centred);
    m_pageArea->addStretch(1);

    // The new page fades in with the reveal motion.
    auto* fade = new QGraphicsOpacityEffect(page);
    fade->setOpacity(0);
    page->setGraphicsEffect(fade);
    auto* animation = new QPropertyAnimation(fade, "opacity", page);
    animation->setDuration(DS::Motion::reveal().durationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    // The effect renders the page off screen; it goes once the page is fully shown.
    connect(animation, &QPropertyAnimation::finished, page, [page] { page->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);

    static_cast<PageDots*>(m_dots)->setStep(m_step);
    refreshFooter();
}

QWidget* OnboardingView::makeWelcome() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new LogoMark(64, false, DS::ink, page), 0, Qt::AlignHCenter);
    column->addSpacing(22);
    column->addWidget(text(QStringLiteral("Speak. It types."), DS::Text::display, DS::ink, page), 0,
                      Qt::AlignHCenter);
    column->addSpacing(10);
    DSText* sentence =
        text(QStringLiteral("Corvalen turns your voice into text in any app — entirely on this "
                            "computer. No cloud, no account, no subscription."),
             DS::Text::body, DS::ink2, page, 380);
    sentence->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(sentence, 0, Qt::AlignHCenter);
    column->addSpacing(22);
    auto* labels = new QHBoxLayout;
    labels->setSpacing(24);
    labels->addStretch(1);
    for (const QString& label : {QStringLiteral("100% on-device"), QStringLiteral("Works offline")}) {
        auto* look = new DSText(page);
        look->setLabelLook(DS::ink3);
        look->setText(label);
        labels->addWidget(look);
    }
    labels->addStretch(1);
    column->addLayout(labels);
    return page;
}

QWidget* OnboardingView::makePermissions() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    addTitle(column, QStringLiteral("Two permissions,"), QStringLiteral("both boring."), page);
    column->addSpacing(8);
    column->addWidget(
        text(QStringLiteral("Corvalen needs to hear you and to type for you. The status updates "
                            "live here."),
             DS::Text::body, DS::ink2, page, 400));
    column->addSpacing(22);
    auto* rows = new QWidget;
    m_permissionRows = new QVBoxLayout(rows);
    m_permissionRows->setContentsMargins(0, 0, 0, 0);
    m_permissionRows->setSpacing(0);
    column->addWidget(panel(rows, 0, page));
    rebuildPermissionRows();
    column->addSpacing(14);
    column->addWidget(text(QStringLiteral("Stuck on “enabled but still asking”? Settings → Help → Reset "
                                          "permissions clears stale grants."),
                           footnote, DS::ink3, page));
    return page;
}

QWidget* OnboardingView::permissionRow(const QString& icon, const QString& title, const QString& caption,
                                       bool granted, std::function<void()> grant, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(title);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 14, 16, 14);
    line->setSpacing(14);
    line->addWidget(new IconTile(icon, row), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(text(title, DS::Text::headline, DS::ink, row));
    texts->addWidget(text(caption, DS::Text::caption, DS::ink3, row));
    line->addLayout(texts, 1);
    if (granted) {
        line->addWidget(new StatusPill(PillKind::ok, QStringLiteral("Granted"), true, row), 0,
                        Qt::AlignVCenter);
    } else if (grant) {
        auto* button = new DSButton(QStringLiteral("Grant…"), PrimaryButtonStyle{.small = true}, row);
        button->setObjectName(QStringLiteral("grant"));
        connect(button, &QAbstractButton::clicked, row, std::move(grant));
        line->addWidget(button, 0, Qt::AlignVCenter);
    } else {
        line->addWidget(new StatusPill(PillKind::warn, QStringLiteral("X11 only"), false, row), 0,
                        Qt::AlignVCenter);
    }
    return row;
}

void OnboardingView::rebuildPermissionRows() {
    if (!m_permissionRows)
        return;
    clear(m_permissionRows);
    QWidget* parent = m_permissionRows->parentWidget();
    m_permissionRows->addWidget(permissionRow(
        QStringLiteral("mic"), QStringLiteral("Microphone"),
        QStringLiteral("To hear your voice. Audio never leaves this computer."), m_micGranted,
        [] {
            MicrophoneAccess* access = &microphone();
            if (access->status() == MicrophoneAccess::Status::notDetermined) {
                // The answer shows through the poll; the request blocks, so it runs off the main
                // thread.
                Async::utilityPool().start([access] { access->requestAccess(); });
            } else {
                Permissions::openPane(QStringLiteral("Privacy_Microphone"));
            }
        },
        parent));
    auto* divider = new QWidget(parent);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, DS::line.resolve());
    divider->setPalette(palette);
    m_permissionRows->addWidget(divider);
    // Without an X11 session no grant makes global keys and paste work yet: say so, offer nothing.
    const bool canGrant = x11Session();
    m_permissionRows->addWidget(
        permissionRow(QStringLiteral("keyboard"), QStringLiteral("Accessibility"),
                      canGrant ? QStringLiteral("To type the transcript into whatever app you're using.")
                               : QStringLiteral("Global keys and paste need an X11 session for now."),
                      m_axTrusted,
                      canGrant ? std::function<void()>([] {
                          inputTrust().requestTrust();
                          HotkeyManager::armTrustWatcher();
                          Permissions::openPane(QStringLiteral("Privacy_Accessibility"));
                      })
                               : std::function<void()>(),
                      parent));
}

QWidget* OnboardingView::makeModel() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    addTitle(column, QStringLiteral("Your voice model"), QStringLiteral("lives here now."), page);
    column->addSpacing(8);
    column->addWidget(
        text(QStringLiteral("One download, then Corvalen works with Wi-Fi off, forever. You can "
                            "add larger models later."),
             DS::Text::body, DS::ink2, page, 400));
    auto* holder = new QWidget(page);
    m_modelRow = new QVBoxLayout(holder);
    m_modelRow->setContentsMargins(0, 22, 0, 0);
    m_modelRow->setSpacing(0);
    column->addWidget(holder);
    rebuildModelRow();
    column->addSpacing(14);
    column->addWidget(text(QStringLiteral("First launch also loads the model into memory — a few seconds."),
                           footnote, DS::ink3, page));
    return page;
}

void OnboardingView::rebuildModelRow() {
    if (!m_modelRow)
        return;
    clear(m_modelRow);
    const std::optional<CatalogModel> model = starterModel();
    m_modelRow->parentWidget()->setVisible(model.has_value());
    if (!model)
        return;
    ModelCatalog& catalog = ModelCatalog::shared();
    const InstallState state = catalog.installState(model->id);

    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("starter"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 14, 16, 14);
    line->setSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QHBoxLayout;
    name->setSpacing(8);
    name->addWidget(text(model->displayName, DS::Text::headline, DS::ink, row));
    name->addWidget(new StatusPill(PillKind::warn, QStringLiteral("Recommended"), false, row));
    name->addStretch(1);
    texts->addLayout(name);
    if (state.kind == InstallState::Case::failed && !state.message.isEmpty()) {
        DSText* message = text(state.message, DS::Text::caption, DS::danger, row);
        message->setObjectName(QStringLiteral("failure"));
        message->setMaxLines(2);
        texts->addWidget(message);
    } else {
        DSText* detail = text(QStringLiteral("%1 · %2 MB").arg(model->detail).arg(model->sizeMB),
                              DS::Text::caption, DS::ink3, row);
        detail->setObjectName(QStringLiteral("detail"));
        detail->setMaxLines(1);
        detail->setToolTip(ModelNumbers::rowHelp(*model));
        texts->addWidget(detail);
    }
    line->addLayout(texts, 1);

    const CatalogModel starter = *model;
    switch (state.kind) {
    case InstallState::Case::downloading: {
        auto* box = new QWidget(row);
        box->setFixedWidth(120);
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto* progress = new SignalProgress(box);
        progress->setObjectName(QStringLiteral("progress"));
        progress->setFraction(state.fraction);
        stack->addWidget(progress);
        DSText* percent = text(ModelsView::percentText(state.fraction),
                               {10, QFont::Normal, DS::FontDesign::monospaced}, DS::signalInk, box);
        percent->setObjectName(QStringLiteral("percent"));
        stack->addWidget(percent, 0, Qt::AlignRight);
        line->addWidget(box, 0, Qt::AlignVCenter);
        auto* cancel = new IconButton(QStringLiteral("xmark"), IconButtonStyle{DS::ink2}, row);
        cancel->setObjectName(QStringLiteral("cancel"));
        cancel->setToolTip(QStringLiteral("Cancel download"));
        cancel->setAccessibleName(QStringLiteral("Cancel download"));
        connect(cancel, &QAbstractButton::clicked, this,
                [starter] { ModelCatalog::shared().cancelDownload(starter); });
        line->addWidget(cancel, 0, Qt::AlignVCenter);
        break;
    }
    case InstallState::Case::failed: {
        auto* retry =
            new DSButton(QStringLiteral("Retry"), GhostButtonStyle{.small = true, .tint = DS::ink}, row);
        retry->setObjectName(QStringLiteral("retry"));
        connect(retry, &QAbstractButton::clicked, this,
                [starter] { ModelCatalog::shared().download(starter); });
        line->addWidget(retry, 0, Qt::AlignVCenter);
        break;
    }
    case InstallState::Case::installed:
        line->addWidget(new StatusPill(PillKind::ok, QStringLiteral("Installed"), true, row), 0,
                        Qt::AlignVCenter);
        break;
    case InstallState::Case::notInstalled: {
        auto* download = new DSButton(QStringLiteral("Download"), PrimaryButtonStyle{.small = true}, row);
        download->setObjectName(QStringLiteral("download"));
        connect(download, &QAbstractButton::clicked, this,
                [starter] { ModelCatalog::shared().download(starter); });
        line->addWidget(download, 0, Qt::AlignVCenter);
        break;
    }
    }
    m_modelRow->addWidget(panel(row, 0, nullptr));
}

QWidget* OnboardingView::makeTryIt() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    addTitle(column, QStringLiteral("Try it right now."), QString(), page);
    column->addSpacing(8);
    column->addWidget(
        text(QStringLiteral("Hold the Alt key, say anything, let go."), DS::Text::body, DS::ink2, page));
    column->addSpacing(22);
    auto* ruled = new RuledBox(page);
    ruled->setFixedHeight(72);
    auto* ruledLayout = new QVBoxLayout(ruled);
    ruledLayout->setContentsMargins(0, 1, 0, 1);
    auto* waveform = new WaveformView(DS::Tint{DS::signalA, 1}, DS::signalB, 70, false, ruled);
    waveform->setObjectName(QStringLiteral("waveform"));
    ruledLayout->addWidget(waveform);
    column->addWidget(ruled);
    column->addSpacing(22);
    auto* hint = new QHBoxLayout;
    hint->setSpacing(8);
    hint->addStretch(1);
    hint->addWidget(new Keycap(QStringLiteral("Alt"), page), 0, Qt::AlignVCenter);
    hint->addWidget(
        text(QStringLiteral("hold & speak"), {12, QFont::Normal, DS::FontDesign::standard}, DS::ink2, page),
        0, Qt::AlignVCenter);
    hint->addStretch(1);
    column->addLayout(hint);
    column->addSpacing(12);
    m_result = text(QString(), {12, QFont::DemiBold, DS::FontDesign::monospaced}, DS::signalInk, page, 420);
    m_result->setObjectName(QStringLiteral("result"));
    m_result->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(m_result, 0, Qt::AlignHCenter);
    refreshResult();
    return page;
}

void OnboardingView::refreshResult() {
    if (!m_result)
        return;
    const QString last = AppState::shared().lastResult();
    m_result->setVisible(!last.isEmpty());
    m_result->setText(last.isEmpty() ? QString() : QStringLiteral("“") + last + QStringLiteral("”"));
}

void OnboardingView::refreshFooter() {
    m_back->setVisible(m_step >= 2);
    m_continue->setVisible(m_step < m_steps);
    m_finish->setVisible(m_step == m_steps);
    const bool canContinue = !(m_step == 3 && !starterReady());
    m_continue->setEnabled(canContinue);
    // Our buttons draw themselves, enabled or not: a Continue that holds the user back is dimmed,
    // as the other disabled buttons are, so it does not look like a button that ignores clicks.
    m_continue->setOpacity(canContinue ? 1.0 : 0.4);
}

bool OnboardingView::pollOnce() {
    const bool mic = microphone().status() == MicrophoneAccess::Status::granted;
    const bool trusted = inputTrust().isTrusted();
    if (mic == m_micGranted && trusted == m_axTrusted)
        return false;
    m_micGranted = mic;
    m_axTrusted = trusted;
    rebuildPermissionRows();
    return true;
}

void OnboardingView::showEvent(QShowEvent*) {
    pollOnce();
    m_poll->start();
}

void OnboardingView::hideEvent(QHideEvent*) {
    m_poll->stop();
}

std::optional<CatalogModel> OnboardingView::starterModel() {
    const std::vector<CatalogModel> models = ModelCatalog::shared().voiceModels();
    for (const CatalogModel& model : models)
        if (model.engineType == QStringLiteral("parakeet-v3"))
            return model;
    if (models.empty())
        return std::nullopt;
    return models.front();
}

bool OnboardingView::starterReady() {
    const std::optional<CatalogModel> model = starterModel();
    if (!model)
        return true;
    const ModelCatalog& catalog = ModelCatalog::shared();
    if (!catalog.installStates().contains(model->id))
        return false;
    const InstallState::Case kind = catalog.installState(model->id).kind;
    return kind == InstallState::Case::installed || kind == InstallState::Case::failed;
}

void OnboardingView::adoptStarterModel() {
    const std::optional<CatalogModel> starter = starterModel();
    if (!starter)
        return;
    ModelCatalog& catalog = ModelCatalog::shared();
    if (!catalog.installStates().contains(starter->id) ||
        catalog.installState(starter->id).kind != InstallState::Case::installed)
        return;
    Store& store = Store::shared();
    const Mode* stored = store.mode(AppState::shared().activeModeKey());
    Mode mode = stored ? *stored : Mode::defaultVoice();
    if (mode.voiceModelID == starter->id)
        return;
    if (catalog.isInstalled(catalog.resolve(mode.voiceModelID)))
        return;
    mode.voiceModelID = starter->id;
    (void)store.save(mode);
}

void OnboardingView::finish() {
    adoptStarterModel();
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::hasCompletedOnboardingKey), true);
    Q_EMIT finished();
}
