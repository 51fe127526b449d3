#pragma once

#include "Support/CancelToken.h"

#include <QObject>
#include <QVariant>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

// Runs an asynchronous action while a widget is shown: once each time it is shown and once after
// each change of the identifier it shows, cancelling the run in flight when the widget hides or
// the identifier changes. The action gets the run's token and checks it before it applies
// results. Main thread.
class SafeTask : public QObject {
    Q_OBJECT

public:
    using Action = std::function<QCoro::Task<void>(CancelToken)>;

    SafeTask(QWidget* view, QVariant id, Action action);

    void setId(const QVariant& id);
    bool isRunning() const { return m_token.has_value(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start();
    void stop();

    QWidget* m_view;
    QVariant m_id;
    Action m_action;
    std::optional<CancelToken> m_token;
};
