#pragma once

#include "Platform/WindowSystem.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

// Records what the application asks of the window manager; every request succeeds.
class FakeWindowSystem : public WindowSystem {
public:
    FakeWindowSystem() { WindowSystem::setShared(this); }
    ~FakeWindowSystem() override { WindowSystem::setShared(nullptr); }

    void prepareOverlay(QWidget*) override {}
    void setClickThrough(QWidget*, bool) override {}
    void setSkipTaskbar(QWidget* window, bool skip) override {
        skipTaskbar[window] = skip;
        skipCalls.append({window, skip});
    }
    void activate(QWidget* window) override { activated.append(window); }
    bool compositorActive() const override { return true; }
    bool xembedTrayPresent() const override { return false; }

    QHash<QWidget*, bool> skipTaskbar;
    QList<QPair<QWidget*, bool>> skipCalls;
    QList<QPointer<QWidget>> activated;
};
