#pragma once

#include "MainWindow/SidebarSection.h"
#include "UI/DSPage.h"

#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <qcoro/qcorotask.h>

class DSButton;

// The Help page: four quick answers with a button each that jumps to the right place, the support
// channels (feedback, e-mail, chat, copying the diagnostics report, resetting permissions), and
// the version with What's New and About. Built afresh each time Help is selected. Main thread.
class HelpView : public DSPage {
    Q_OBJECT

public:
    using ReportSource = std::function<QCoro::Task<QString>()>;

    explicit HelpView(QWidget* parent = nullptr);

    // Where the diagnostics report comes from; tests give a slow one. Null restores the default.
    static void setReportSource(ReportSource source);

    bool copiedDiagnostics() const { return m_copiedDiagnostics; }
    bool confirmRepair() const;
    QMessageBox* repairDialog() const { return m_repairDialog; }
    // The trailing button of the row with this title.
    DSButton* button(const QString& rowTitle) const;
    QString versionLine() const;

private:
    static QCoro::Task<void> copyDiagnostics(QPointer<HelpView> page);
    void setCopied(bool copied);
    void askRepair();

    bool m_copiedDiagnostics = false;
    QPointer<QMessageBox> m_repairDialog;
    QHash<QString, DSButton*> m_buttons;
    DSButton* m_copyButton = nullptr;
};
