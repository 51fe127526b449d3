#pragma once

#include "Platform/Clipboard.h"

#include <QHash>
#include <memory>

class WaylandConnection;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

// CLIPBOARD and PRIMARY through the wlroots data-control protocol (version 2, for PRIMARY): read
// and written whatever window has the focus, with no window of our own. Our own content is served
// from memory, also to ourselves; another program's is read through a pipe, waiting at most a
// second per format. setSelectionText() saves the PRIMARY it replaces, and releaseSelection()
// puts that back. Main thread only.
class WaylandClipboard : public Clipboard {
public:
    explicit WaylandClipboard(WaylandConnection& connection);
    ~WaylandClipboard() override;

    // Whether the compositor offers the protocol with PRIMARY.
    bool isReady() const { return m_device != nullptr; }

    long changeCount() const override;
    QStringList types() const override;
    std::optional<QString> text() const override;
    ClipboardSnapshot snapshot() const override;
    void write(const ClipboardSnapshot& formats) override;
    void clear() override;

    std::optional<QString> selectionText() const override;
    void setSelectionText(const QString& text) override;
    void releaseSelection() override;

    // One of the two selections: what the compositor offers, and our source while it is ours.
    struct Selection {
        zwlr_data_control_offer_v1* offer = nullptr;
        QStringList offerTypes;
        zwlr_data_control_source_v1* source = nullptr;
        ClipboardSnapshot served; // what our source hands out
        bool ownsOffer = false;   // the offer is our own source's
    };

private:
    void offered(Selection& selection, zwlr_data_control_offer_v1* offer);
    void setSource(Selection& selection, const ClipboardSnapshot& formats, bool primary);
    ClipboardSnapshot read(const Selection& selection, bool textOnly) const;

    WaylandConnection& m_connection;
    zwlr_data_control_manager_v1* m_manager = nullptr;
    zwlr_data_control_device_v1* m_device = nullptr;
    Selection m_clipboard;
    Selection m_primary;
    // The MIME types of offers announced but not yet made a selection.
    QHash<zwlr_data_control_offer_v1*, QStringList> m_announced;
    long m_changeCount = 0;
    bool m_writing = false;
    // The PRIMARY that setSelectionText() replaced, and whether it replaced one.
    std::optional<ClipboardSnapshot> m_savedPrimary;

    friend struct WaylandClipboardEvents;
};
