#include "UI/SafeTask.h"

#include <QEvent>
#include <QWidget>

SafeTask::SafeTask(QWidget* view, QVariant id, Action action)
    : QObject(view), m_view(view), m_id(std::move(id)), m_action(std::move(action)) {
    view->installEventFilter(this);
    if (view->isVisible())
        start();
}

void SafeTask::setId(const QVariant& id) {
    if (id == m_id)
        return;
    m_id = id;
    if (!m_view->isVisible())
        return;
    stop();
    start();
}

bool SafeTask::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view) {
        if (event->type() == QEvent::Show)
            start();
        else if (event->type() == QEvent::Hide)
            stop();
    }
    return false;
}

// A start without a stop in between never runs the action twice: the token stays until stop.
void SafeTask::start() {
    if (m_token)
        return;
    m_token = CancelToken();
    // The task runs on the main thread; its body owns a copy of the action and the token.
    [](Action action, CancelToken token) -> QCoro::Task<void> { co_await action(token); }(m_action, *m_token);
}

void SafeTask::stop() {
    if (!m_token)
        return;
    m_token->cancel();
    m_token.reset();
}
