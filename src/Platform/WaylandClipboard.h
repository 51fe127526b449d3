#pragma once

#include "Platform/Clipboard.h"

#include <QString>
#include <memory>

class WaylandConnection;

// CLIPBOARD and PRIMARY through a data-control protocol: ext_data_control_v1 (wayland-protocols)
// where the compositor offers it, else wlroots' zwlr_data_control_manager_v1 (version 2, for
// PRIMARY); the two are handled by one implementation. Read and written whatever window has the
// focus, with no window of our own. Our own content is served from memory, also to ourselves;
// another program's is read through a pipe, waiting at most a second per format.
// setSelectionText() saves the PRIMARY it replaces, and releaseSelection() puts that back. Main
// thread only.
class WaylandClipboard : public Clipboard {
public:
    explicit WaylandClipboard(WaylandConnection& connection);
    ~WaylandClipboard() override;

    // Whether the compositor offers either protocol with PRIMARY.
    bool isReady() const { return m_control != nullptr; }
    // The manager interface in use, or empty when none.
    QString protocol() const { return m_protocol; }

    long changeCount() const override;
    QStringList types() const override;
    std::optional<QString> text() const override;
    ClipboardSnapshot snapshot() const override;
    void write(const ClipboardSnapshot& formats) override;
    void clear() override;

    std::optional<QString> selectionText() const override;
    void setSelectionText(const QString& text) override;
    void releaseSelection() override;

private:
    std::unique_ptr<Clipboard> m_control;
    QString m_protocol;
};
