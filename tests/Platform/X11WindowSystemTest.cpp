// The window-system facility on the X display of the tests.
#include "Platform/X11WindowSystem.h"
#include "Harness/X11Session.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <xcb/xcb.h>

namespace {

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// How many requests `call` sent on the connection: the sequence numbers of two no-op requests
// around it count them, without a round trip.
template <class Call>
unsigned requestsMadeBy(xcb_connection_t* c, Call call) {
    const unsigned before = xcb_no_operation(c).sequence;
    call();
    const unsigned after = xcb_no_operation(c).sequence;
    return after - before - 1;
}

xcb_atom_t internedAtom(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

class X11WindowSystemTest : public X11TestEnvironment {};

// The answers come from the X server each time (a compositor or tray may start or stop at any
// moment); only the atoms naming their selections are remembered.
TEST_F(X11WindowSystemTest, SelectionQueriesAskTheServerOnceEachAndFollowTheSelectionsOwner) {
    xcb_connection_t* c = qtConnection();
    ASSERT_NE(c, nullptr);
    X11WindowSystem windowSystem;
    struct Row {
        const char* selection;
        bool (X11WindowSystem::*query)() const;
    };
    for (const Row& row : {Row{"_NET_WM_CM_S0", &X11WindowSystem::compositorActive},
                           Row{"_NET_SYSTEM_TRAY_S0", &X11WindowSystem::xembedTrayPresent}}) {
        SCOPED_TRACE(row.selection);
        bool answer = true;
        EXPECT_EQ(requestsMadeBy(c, [&] { answer = (windowSystem.*row.query)(); }), 1u)
            << "only the selection's owner is asked for, not the atom naming it";
        EXPECT_FALSE(answer) << "the tests' openbox owns neither selection";

        // A window of our own takes the selection: the same atom now finds an owner.
        const xcb_window_t owner = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner,
                          xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t selection = internedAtom(c, row.selection);
        xcb_set_selection_owner(c, owner, selection, XCB_CURRENT_TIME);
        EXPECT_TRUE((windowSystem.*row.query)());
        xcb_destroy_window(c, owner);
        EXPECT_FALSE((windowSystem.*row.query)());
    }
}
