#pragma once

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <cstdint>

// Counts the times another X11 program asks which formats a selection of ours holds, from the
// events Qt's xcb platform receives (it still answers them itself). Under GNOME's Wayland session
// mutter asks that of each new X11 owner before it offers the selection to Wayland programs, so
// the question is the sign that a paste there will find what we wrote. Without Qt's xcb platform
// it watches nothing. Main thread only.
class SelectionRequestWatch : public QAbstractNativeEventFilter {
public:
    SelectionRequestWatch();
    ~SelectionRequestWatch() override;
    SelectionRequestWatch(const SelectionRequestWatch&) = delete;
    SelectionRequestWatch& operator=(const SelectionRequestWatch&) = delete;

    bool isWatching() const { return m_watching; }
    // How often the formats of CLIPBOARD (`Clipboard`) or PRIMARY (`Selection`) were asked for.
    unsigned long asked(QClipboard::Mode mode) const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    bool m_watching = false;
    std::uint32_t m_clipboardAtom = 0;
    std::uint32_t m_targetsAtom = 0;
    unsigned long m_clipboardAsked = 0;
    unsigned long m_primaryAsked = 0;
};
