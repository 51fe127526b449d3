/*
 * Builds the Help page: a panel of quick answers that jump to other sections or open the data
 * folder, a support panel, and a footer with the version line and two window buttons. Each row is
 * declared as a RowSpec and turned into a titled row with one button. That button is also recorded
 * in m_buttons under the row's title, where button() looks it up. Copying diagnostics runs as a
 * coroutine that builds a report, writes it to the clipboard and briefly relabels the copy button.
 * Resetting permissions goes through a confirmation dialog, and a new one opens only while
 * m_repairDialog holds none.
 */
#include "MainWindow/HelpView.h"

#include "Engine/Paster.h"
#include "Engine/Permissions.h"
#include "Persistence/Paths.h"
#include "Platform/Clipboard.h"
#include "Platform/Workspace.h"
#include "State/AppState.h"
#include "Support/AppLinks.h"
#include "Support/AppVersion.h"
#include "Support/Async.h"
#include "Support/Diagnostics.h"
#include "UI/AuxWindows.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/DestructiveConfirmation.h"
#include "UI/PageHeader.h"
#include "UI/Panel.h"
#include "UI/SectionLabel.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

// One report source for the whole process, shared by every page. While it is empty,
// copyDiagnostics falls back to Diagnostics::report().
HelpView::ReportSource& reportSource() {
    static HelpView::ReportSource source;
    return source;
}

void deepLink(SidebarSection section) {
    // Switches only when the section differs, so clicking a link to the section already shown does
    // not set it again.
    if (AppState::shared().mainSection() != section)
        AppState::shared().setMainSection(section);
}

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// One row of a panel: its title, its caption, the button's label and optional symbol, whether the
// button uses the primary style, and what a click does.
struct RowSpec {
    QString title;
    QString caption;
    QString buttonTitle;
    QString symbol; // empty: none
    bool primary = false;
    std::function<void()> action;
};

} // namespace

HelpView::HelpView(QWidget* parent) : DSPage(new QWidget, parent) {
    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(
        new PageHeader(QStringLiteral("Help"), QStringLiteral("Answers first, email second."), content()));

    // Rows are separated by dividers rather than followed by one, so a panel of n rows has n−1
    // dividers.
    auto makePanel = [this](const QList<RowSpec>& rows) {
        auto* list = new QWidget;
        auto* stack = new QVBoxLayout(list);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const RowSpec& spec = rows[i];
            if (i > 0)
                stack->addWidget(new Divider(list));
            DSButton* button = spec.primary ? new DSButton(spec.buttonTitle, PrimaryButtonStyle{true})
                                            : new DSButton(spec.buttonTitle, GhostButtonStyle{true, DS::ink});
            if (!spec.symbol.isEmpty())
                button->setSymbol(spec.symbol);
            // Connected with the page as context, so the action stops firing once the page is
            // destroyed.
            connect(button, &QAbstractButton::clicked, this, spec.action);
            m_buttons.insert(spec.title, button);
            auto* row = new DSRow(spec.title, spec.caption, false, button, list);
            stack->addWidget(row);
        }
        return panel(list, 0, content());
    };

    column->addWidget(new SectionLabel(QStringLiteral("Quick answers"), content()));
    column->addSpacing(10);
    column->addWidget(makePanel({
        {QStringLiteral("Nothing happens when I hold Alt"),
         QStringLiteral("Usually Accessibility isn't granted — check Settings → Permissions."),
         QStringLiteral("Fix…"),
         {},
         false,
         [] { deepLink(SidebarSection::settings); }},
        {QStringLiteral("Where is my data?"),
         QStringLiteral("Recordings, history and modes live on this computer, never in a cloud."),
         QStringLiteral("Open"), QStringLiteral("folder"), false,
         [] { Workspace::shared().reveal(Paths::dataRoot()); }},
        {QStringLiteral("Which model should I pick?"),
         QStringLiteral("Parakeet V3 for speed, Cohere Transcribe for the hardest audio."),
         QStringLiteral("Models"),
         {},
         false,
         [] { deepLink(SidebarSection::models); }},
        {QStringLiteral("Nothing happens when I press Ctrl+Alt+S"),
         QStringLiteral("Read aloud needs the Kokoro voice — install it under Models."),
         QStringLiteral("Models"),
         {},
         false,
         [] { deepLink(SidebarSection::models); }},
    }));
    column->addSpacing(24);

    column->addWidget(new SectionLabel(QStringLiteral("Support"), content()));
    column->addSpacing(10);
    column->addWidget(makePanel({
        {QStringLiteral("Send feedback"),
         QStringLiteral("A bug, an idea, or anything else — with a screenshot if it helps."),
         QStringLiteral("Open"), QStringLiteral("bubble.left.and.text.bubble.right"), true,
         [] { AuxWindows::showFeedback(); }},
        {QStringLiteral("Email support"), QStringLiteral("Replies within a day, usually faster."),
         QStringLiteral("Contact"), QStringLiteral("envelope"), false,
         [] { Workspace::shared().openUrl(AppLinks::support()); }},
        {QStringLiteral("WhatsApp"), AppLinks::supportPhone(), QStringLiteral("Message"),
         QStringLiteral("bubble.left.and.bubble.right.fill"), false,
         [] { Workspace::shared().openUrl(AppLinks::whatsapp()); }},
        {QStringLiteral("Copy diagnostics"),
         QStringLiteral(
             "Version, permissions, mic, model and the recent log — paste it into a support message."),
         QStringLiteral("Copy"),
         {},
         false,
         [this] { copyDiagnostics(this); }},
        {QStringLiteral("Reset permissions"),
         QStringLiteral("Clears stale grants so you can grant fresh. Rarely needed."),
         QStringLiteral("Reset…"),
         {},
         false,
         [this] { askRepair(); }},
    }));
    // Looked up by the row's title so that setCopied can relabel this button. The string must
    // match the title in the spec above.
    m_copyButton = m_buttons.value(QStringLiteral("Copy diagnostics"));
    column->addSpacing(24);

    auto* footer = new QHBoxLayout();
    footer->setSpacing(14);
    auto* version = new DSText(content());
    version->setStyle({10, QFont::Normal, DS::FontDesign::monospaced});
    version->setColor({DS::ink3, 1});
    version->setText(AppVersion::line());
    version->setObjectName(QStringLiteral("versionLine"));
    footer->addWidget(version);
    footer->addStretch(1);
    // The footer buttons are registered in m_buttons under their labels, the same way the rows
    // are.
    auto* whatsNew = new DSButton(QStringLiteral("What's New"), QuietButtonStyle{true});
    connect(whatsNew, &QAbstractButton::clicked, this, [] { AuxWindows::showWhatsNew(); });
    m_buttons.insert(QStringLiteral("What's New"), whatsNew);
    footer->addWidget(whatsNew);
    auto* about = new DSButton(QStringLiteral("About Corvalen"), QuietButtonStyle{true});
    connect(about, &QAbstractButton::clicked, this, [] { AuxWindows::showAbout(); });
    m_buttons.insert(QStringLiteral("About Corvalen"), about);
    footer->addWidget(about);
    column->addLayout(footer);
}

void HelpView::setReportSource(ReportSource source) {
    // Takes effect on the next copy; a copy already running has already started its task.
    reportSource() = std::move(source);
}

DSButton* HelpView::button(const QString& rowTitle) const {
    return m_buttons.value(rowTitle);
}

QString HelpView::versionLine() const {
    // Reads the text back from the footer label, found by the object name it was given in the
    // constructor.
    return findChild<DSText*>(QStringLiteral("versionLine"))->text();
}

bool HelpView::confirmRepair() const {
    // True only while a confirmation exists and is on screen.
    return m_repairDialog && m_repairDialog->isVisible();
}

void HelpView::setCopied(bool copied) {
    m_copiedDiagnostics = copied;
    m_copyButton->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    // The label's width differs between "Copy" and "Copied", so the layout is asked to measure the
    // button again.
    m_copyButton->updateGeometry();
}

// Each click runs its own copy; the page may be discarded while the report is built, so
// everything after the suspension goes through the guarded pointer; the copy itself happens
// either way.
QCoro::Task<void> HelpView::copyDiagnostics(QPointer<HelpView> page) {
    // Reads the process-wide source. It is called, or the default report is started, before the
    // first suspension.
    const ReportSource& source = reportSource();
    // A named task, not a temporary in the co_await: g++ 12 would destroy the temporary twice.
    QCoro::Task<QString> building = source ? source() : Diagnostics::report();
    const QString report = co_await building;
    // The write happens even if the page is gone. Without a clipboard, the report is dropped
    // without notice.
    if (Clipboard* clipboard = Paster::clipboard())
        clipboard->write({{QStringLiteral("text/plain"), report.toUtf8()}});
    // The page may have been destroyed during the wait, so from here on only the guarded pointer
    // is used.
    if (!page)
        co_return;
    page->setCopied(true);
    // A timer of the page's own, not a wait in this coroutine: it goes with the page, also when
    // the application quits during the 1.5 s, where a suspended wait would be left behind.
    QTimer::singleShot(1500ms, page.data(), [shown = page.data()] { shown->setCopied(false); });
}

void HelpView::askRepair() {
    // A click while the dialog is already up does nothing, so only one confirmation is open at a
    // time.
    if (m_repairDialog)
        return;
    // Permissions::repair is the action handed to the dialog for its Reset button; askRepair
    // itself runs no repair.
    m_repairDialog = openDestructiveConfirmation(
        this, QStringLiteral("Reset permissions?"),
        QStringLiteral("Linux will ask for Microphone and Accessibility again the next time they're needed."),
        QStringLiteral("Reset"), [] { Permissions::repair(); });
}
