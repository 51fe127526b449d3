#pragma once

#include "Platform/Clipboard.h"

#include <QObject>
#include <memory>

class SelectionRequestWatch;

// The clipboard through QClipboard. Needs a QGuiApplication; owns nothing else.
// setSelectionText() saves the PRIMARY it replaces, and releaseSelection() puts that back.
class QtClipboard : public QObject, public Clipboard {
    Q_OBJECT

public:
    explicit QtClipboard(QObject* parent = nullptr);
    ~QtClipboard() override;

    // Where our X11 selections reach Wayland programs through Xwayland (GNOME), a write counts as
    // offered only once the compositor has asked what it holds.
    void awaitXwaylandBridge();

    long changeCount() const override { return m_changeCount; }
    QStringList types() const override;
    std::optional<QString> text() const override;
    ClipboardSnapshot snapshot() const override;
    void write(const ClipboardSnapshot& formats) override;
    void clear() override;

    std::optional<QString> selectionText() const override;
    void setSelectionText(const QString& text) override;
    void releaseSelection() override;
    bool isOffered() const override;

private:
    void clipboardChanged();

    long m_changeCount = 0;
    bool m_writing = false;
    bool m_ownsSelection = false;
    // The PRIMARY that setSelectionText() replaced; empty when there was none.
    ClipboardSnapshot m_savedSelection;
    std::unique_ptr<SelectionRequestWatch> m_bridge;
    // The bridge's questions counted when CLIPBOARD and PRIMARY were last written.
    unsigned long m_clipboardAskedAtWrite = 0;
    std::optional<unsigned long> m_primaryAskedAtWrite;
};
