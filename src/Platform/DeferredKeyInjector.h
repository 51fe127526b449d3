#pragma once

#include "Platform/KeyInjector.h"

// The keystrokes of a Wayland session whose backend the desktop portal's answer decides (no
// virtual keyboard): nothing is typed until then, nor afterwards when the portal has no keyboard.
class DeferredKeyInjector : public KeyInjector {
public:
    // The answer: the portal's keyboard, or null. Not owned; it must outlive this.
    void settle(KeyInjector* backend) { m_backend = backend; }

    // Both Wayland keyboards paste with Shift+Insert, so the chord is known before the answer.
    KeyChord pasteChord() override { return m_backend ? m_backend->pasteChord() : KeyChord::shiftInsert; }
    KeyChord copyChord() override { return m_backend ? m_backend->copyChord() : KeyChord::controlC; }
    bool send(KeyChord chord) override { return m_backend && m_backend->send(chord); }

private:
    KeyInjector* m_backend = nullptr;
};
