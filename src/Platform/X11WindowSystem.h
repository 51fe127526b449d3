#pragma once

#include "Platform/WindowSystem.h"

#include <memory>

class X11WindowSystem : public WindowSystem {
    Q_OBJECT

public:
    explicit X11WindowSystem(QObject* parent = nullptr);
    ~X11WindowSystem() override;

    void prepareOverlay(QWidget* window) override;
    void setClickThrough(QWidget* window, bool through) override;
    void setSkipTaskbar(QWidget* window, bool skip) override;
    void activate(QWidget* window) override;
    bool compositorActive() const override;
    bool xembedTrayPresent() const override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
