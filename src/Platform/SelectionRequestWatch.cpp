#include "Platform/SelectionRequestWatch.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

SelectionRequestWatch::SelectionRequestWatch() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    m_clipboardAtom = internAtom(connection, "CLIPBOARD");
    m_targetsAtom = internAtom(connection, "TARGETS");
    if (m_clipboardAtom == XCB_ATOM_NONE || m_targetsAtom == XCB_ATOM_NONE)
        return;
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_watching = true;
}

SelectionRequestWatch::~SelectionRequestWatch() {
    if (m_watching && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

unsigned long SelectionRequestWatch::asked(QClipboard::Mode mode) const {
    return mode == QClipboard::Selection ? m_primaryAsked : m_clipboardAsked;
}

bool SelectionRequestWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return false;
    const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
    if (request->target != m_targetsAtom)
        return false;
    if (request->selection == m_clipboardAtom)
        ++m_clipboardAsked;
    else if (request->selection == XCB_ATOM_PRIMARY)
        ++m_primaryAsked;
    return false;
}
