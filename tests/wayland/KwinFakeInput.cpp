// Types into KWin the way KDE's desktop-portal backend does for a RemoteDesktop session: through
// KWin's fake-input protocol (org_kde_kwin_fake_input: authenticate, then keyboard_key with
// Linux key codes). The fake portal starts it and feeds it the keysyms it is given.
//
//   kwin_fake_input
//
// Connects to WAYLAND_DISPLAY, binds the fake-input interface, authenticates and prints "ready".
// Each line on its standard input, "KEYSYM STATE" (decimal keysym, STATE 1 pressed, 0 released),
// becomes one key transition: the key that gives the keysym at the first level of the
// compositor's keymap (the seat keyboard's, else xkbcommon's default, which is KWin's own default),
// confirmed by a round trip, then "sent KEYSYM STATE" (or "unknown KEYSYM" when no key gives it).
// Exits 3 when the compositor does not offer the interface to this program: KWin lists it only
// to programs whose desktop entry names it in X-KDE-Wayland-Interfaces.
#include "fake-input-client-protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// Everything the client holds, let go of on every way out.
struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (keyboard)
            wl_keyboard_destroy(keyboard);
        if (seat)
            wl_seat_destroy(seat);
        // Version 4 of the interface has no destructor request: the proxy alone goes.
        if (fakeInput)
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(fakeInput));
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    org_kde_kwin_fake_input* fakeInput = nullptr;
    std::uint32_t fakeInputVersion = 0;
    wl_keyboard* keyboard = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
        // keyboard_key came with version 4, which is what KWin 5.27 offers.
        state->fakeInputVersion = version < 4 ? version : 4;
        state->fakeInput = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, state->fakeInputVersion));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !state->seat) {
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* state = static_cast<State*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            if (xkb_keymap* keymap =
                    xkb_keymap_new_from_string(state->context, static_cast<const char*>(text),
                                               XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
                xkb_keymap_unref(state->keymap);
                state->keymap = keymap;
            }
            munmap(text, size);
        }
    }
    close(fd);
}
void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}

const wl_keyboard_listener keyboardListener{onKeymap, onEnter, onLeave, onKey, onModifiers, nullptr};

void onCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    auto* state = static_cast<State*>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !state->keyboard) {
        state->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(state->keyboard, &keyboardListener, state);
    }
}

const wl_seat_listener seatListener{onCapabilities, nullptr};

// The key code (xkb numbering) that gives `keysym` without any modifier, or 0.
xkb_keycode_t keycodeFor(xkb_keymap* keymap, xkb_keysym_t keysym) {
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap); keycode <= xkb_keymap_max_keycode(keymap);
         ++keycode) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms);
        for (int i = 0; i < count; ++i)
            if (syms[i] == keysym)
                return keycode;
    }
    return 0;
}

} // namespace

int main() {
    State state;
    state.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    state.display = wl_display_connect(nullptr);
    if (!state.display || !state.context) {
        std::cerr << "kwin_fake_input: no compositor at WAYLAND_DISPLAY\n";
        return 2;
    }
    wl_display* display = state.display;
    state.registry = wl_display_get_registry(display);
    wl_registry_add_listener(state.registry, &registryListener, &state);
    wl_display_roundtrip(display);
    if (!state.fakeInput) {
        std::cerr
            << "kwin_fake_input: the compositor does not offer org_kde_kwin_fake_input to this program\n";
        return 3;
    }
    if (state.fakeInputVersion < 4) {
        std::cerr << "kwin_fake_input: org_kde_kwin_fake_input version " << state.fakeInputVersion
                  << " has no keyboard\n";
        return 3;
    }
    if (state.seat) {
        wl_seat_add_listener(state.seat, &seatListener, &state);
        wl_display_roundtrip(display); // the capabilities
        wl_display_roundtrip(display); // the keyboard's keymap
    }
    if (!state.keymap)
        state.keymap = xkb_keymap_new_from_names(state.context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!state.keymap) {
        std::cerr << "kwin_fake_input: no keymap\n";
        return 2;
    }
    org_kde_kwin_fake_input_authenticate(state.fakeInput, "corvalen-tests",
                                         "Keys of the desktop portal's stand-in");
    if (wl_display_roundtrip(display) < 0) {
        std::cerr << "kwin_fake_input: the compositor ended the connection\n";
        return 2;
    }
    std::cout << (state.keyboard ? "ready seat-keymap" : "ready default-keymap") << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        long long keysym = 0;
        unsigned pressed = 0;
        if (!(fields >> keysym >> pressed))
            continue;
        const xkb_keycode_t keycode = keycodeFor(state.keymap, xkb_keysym_t(keysym));
        if (!keycode) {
            std::cout << "unknown " << keysym << std::endl;
            continue;
        }
        // xkb numbers keys 8 above the Linux input codes the protocol carries.
        org_kde_kwin_fake_input_keyboard_key(state.fakeInput, keycode - 8,
                                             pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (wl_display_roundtrip(display) < 0) {
            std::cerr << "kwin_fake_input: the compositor ended the connection\n";
            return 2;
        }
        std::cout << "sent " << keysym << ' ' << pressed << std::endl;
    }
    return 0;
}
