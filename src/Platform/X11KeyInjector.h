#pragma once

#include "Platform/KeyInjector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class X11Connection;
struct xkb_context;
struct xkb_keymap;

// XTest keystrokes. Each key is the one the user would press under the keyboard layout and group
// as they are at that moment. Each transition is noted in the connection's ledger first,
// so the key monitor does not take it for the user's. The XKB keymap is fetched again only after
// the server announced a mapping change: fetching it takes many round trips to the server, each
// a wait of the main thread.
class X11KeyInjector : public KeyInjector {
public:
    explicit X11KeyInjector(X11Connection& connection);
    ~X11KeyInjector() override;

    KeyChord pasteChord() override;
    KeyChord copyChord() override;
    bool send(KeyChord chord) override;

private:
    struct ContextDeleter {
        void operator()(xkb_context* context) const;
    };
    struct KeymapDeleter {
        void operator()(xkb_keymap* keymap) const;
    };

    // The keycodes of the modifiers, in order, then of the keysym (0: none); none when a key is
    // missing, or when no modifier keys can be pressed without switching the keyboard's group.
    std::optional<std::vector<std::uint8_t>> keycodesTyping(const std::vector<std::uint32_t>& modifiers,
                                                            std::uint32_t keysym);

    X11Connection& m_connection;
    std::unique_ptr<xkb_context, ContextDeleter> m_context;
    std::int32_t m_device = -1; // the core keyboard, once asked
    std::unique_ptr<xkb_keymap, KeymapDeleter> m_keymap;
    std::uint64_t m_keymapSerial = 0; // the connection's count of mapping changes m_keymap saw
};
