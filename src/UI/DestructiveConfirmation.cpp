#include "UI/DestructiveConfirmation.h"

#include <QMessageBox>
#include <QPushButton>

QMessageBox* openDestructiveConfirmation(QWidget* parent, const QString& question, const QString& detail,
                                         const QString& actionText, std::function<void()> onConfirm) {
    auto* dialog = new QMessageBox(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setIcon(QMessageBox::Warning);
    dialog->setWindowTitle(question);
    dialog->setText(question);
    if (!detail.isEmpty())
        dialog->setInformativeText(detail);
    QPushButton* confirm = dialog->addButton(actionText, QMessageBox::DestructiveRole);
    QPushButton* cancel = dialog->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    QObject::connect(confirm, &QAbstractButton::clicked, parent, std::move(onConfirm));
    dialog->open();
    return dialog;
}
