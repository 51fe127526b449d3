#pragma once

#include <QString>
#include <functional>

class QMessageBox;
class QWidget;

// Asks before something that cannot be taken back: a warning box titled by its question, with
// the destructive button and Cancel, which is the default and Escape's, so a stray Return never
// destroys. The box deletes itself on close; onConfirm runs only for the destructive button.
QMessageBox* openDestructiveConfirmation(QWidget* parent, const QString& question, const QString& detail,
                                         const QString& actionText, std::function<void()> onConfirm);
