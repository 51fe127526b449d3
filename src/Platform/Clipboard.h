#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// A saved clipboard: each format's MIME type and data, in the order the owner listed them.
using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

// The system clipboard as the paste path needs it. The change count grows by one at each write
// made through this object and at each time another program takes the clipboard over, so
// "unchanged" means nobody else copied meanwhile. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    virtual long changeCount() const = 0;
    virtual QStringList types() const = 0;
    // The plain text, or none when no format holds text.
    virtual std::optional<QString> text() const = 0;
    // Every readable format; formats whose data cannot be read are left out.
    virtual ClipboardSnapshot snapshot() const = 0;
    // Replaces the whole content with these formats (one write).
    virtual void write(const ClipboardSnapshot& formats) = 0;
    // Empties the clipboard (one write).
    virtual void clear() = 0;

    // The PRIMARY selection (the highlighted text on X11).
    virtual std::optional<QString> selectionText() const = 0;
    virtual void setSelectionText(const QString& text) = 0;
    // Gives PRIMARY up, but only while it still holds what setSelectionText put there.
    virtual void releaseSelection() = 0;

    // Whether other programs are offered what was last written (CLIPBOARD, and PRIMARY when set):
    // a paste typed now finds it. Always, where they read from us directly or a write waits for
    // the compositor; not yet, where a bridge hands our selection on a moment later.
    virtual bool isOffered() const { return true; }
};
