#pragma once

#include <QString>

// Whether this program may type into other applications, and whether a password field has
// taken the keyboard away. An X11 session grants everything and has no secure input; a session
// without a backend for it (Wayland, for now) is never trusted.
class InputTrust {
public:
    virtual ~InputTrust() = default;

    virtual bool isTrusted() = 0;
    // Why the text was only copied when trust is missing, without the ending.
    virtual QString untrustedReason() const = 0;
    // Shows the system's own request for the grant, where there is one.
    virtual void requestTrust() = 0;
    virtual bool isSecureInputActive() = 0;
    // Drops the grant this program holds and any it kept for later runs, so the next request
    // asks the user again (the permission repair). Nothing to drop where the session grants all.
    virtual void forgetGrant() {}
};

// The trust of the running session: X11 when `x11` is true, else a session whose keys and paste
// are not reachable yet.
class SessionInputTrust : public InputTrust {
public:
    explicit SessionInputTrust(bool x11) : m_x11(x11) {}

    bool isTrusted() override { return m_x11; }
    QString untrustedReason() const override { return QStringLiteral("Paste needs an X11 session for now"); }
    void requestTrust() override {}
    bool isSecureInputActive() override { return false; }

private:
    bool m_x11;
};
