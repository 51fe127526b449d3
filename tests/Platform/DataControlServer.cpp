// A compositor of the fewest parts, for the clipboard tests: a seat, the data-control managers it
// is told to offer (ext, wlr or both), and the two selections with what the protocol says about
// them. It stands in for a compositor that offers ext data control, which none of those the tests
// run (sway 1.7, weston 10, mutter 43, kwin 5.27) does.
//
//   data_control_server SOCKET-NAME ext|wlr|both
//
// It listens on SOCKET-NAME in XDG_RUNTIME_DIR, prints "ready" and then "bound NAME" for each
// manager a client binds. Lines on its standard input act as another program would:
//   copy clipboard|primary TYPE TEXT   takes the selection over with a source of its own; prints
//                                      "copied" once the clients are told
//   paste clipboard|primary TYPE       reads the selection as TYPE; prints "pasted BYTES" (hex)
#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <wayland-server.h>

namespace {

// Both protocols have the same messages in the same order; only the interfaces differ.
enum { deviceDataOffer = 0, deviceSelection = 1, devicePrimarySelection = 3 };
enum { sourceSend = 0, sourceCancelled = 1 };
enum { offerOffer = 0 };

// One manager global's interfaces. A pointer to it is the user data of the global, of each manager
// resource and of each device, so sources, devices and offers are always created from the same
// protocol family the client bound.
struct Family {
    const char* name;
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
};

const Family extFamily{"ext_data_control_manager_v1", &ext_data_control_manager_v1_interface,
                       &ext_data_control_device_v1_interface, &ext_data_control_source_v1_interface,
                       &ext_data_control_offer_v1_interface};
const Family wlrFamily{"zwlr_data_control_manager_v1", &zwlr_data_control_manager_v1_interface,
                       &zwlr_data_control_device_v1_interface, &zwlr_data_control_source_v1_interface,
                       &zwlr_data_control_offer_v1_interface};

// A selection source. A client's source has a resource and gets its types from offer requests. One
// made by a "copy" line has a null resource, a single type, and its text in ownData.
struct Source {
    wl_resource* resource = nullptr; // null: the server's own (a "copy" line)
    std::vector<std::string> types;
    std::string ownData; // what the server's own source holds
};

// generation goes up on every setSelection call for this selection, whether or not the source
// changed. An offer compares it with its own copy to tell whether it still describes the current
// selection.
struct Selection {
    Source* source = nullptr;
    unsigned generation = 0;
};

// The user data of each offer: which selection (0 clipboard, 1 primary) and the generation it was
// announced at. It is deleted in the offer resource's destroy callback.
struct Offer {
    int which;
    unsigned generation;
};

Selection selections[2]; // clipboard, primary
// Every live device of either family. Each setSelection announces to all of them, and a device
// erases itself here in its destroy callback.
std::set<wl_resource*> devices;
// Owns the sources created by "copy" lines. Nothing here erases them, so a selection may keep
// pointing at one for as long as the process runs.
std::vector<std::unique_ptr<Source>> ownSources;
wl_display* server = nullptr;
wl_event_loop* loop = nullptr;

// Tells one device the state of one selection. An empty selection gets a selection event with no
// offer. Otherwise the device gets a new server-created offer (id 0), then one offer event per
// type, then the selection event naming it. The data_offer event comes first because the client
// learns of the offer object only through it.
void announce(wl_resource* device, int which) {
    const Selection& selection = selections[which];
    const int event = which == 0 ? deviceSelection : devicePrimarySelection;
    if (!selection.source) {
        wl_resource_post_event(device, event, nullptr);
        return;
    }
    const auto* family = static_cast<const Family*>(wl_resource_get_user_data(device));
    wl_resource* offer = wl_resource_create(wl_resource_get_client(device), family->offer, 1, 0);
    static const struct {
        void (*receive)(wl_client*, wl_resource*, const char*, int32_t);
        void (*destroy)(wl_client*, wl_resource*);
    } offerImplementation{
        [](wl_client*, wl_resource* resource, const char* type, int32_t fd) {
            // Bytes are sent only while the offer's generation still matches. For example, an
            // offer announced at generation 3 that is read after a later copy raised the count to
            // 4 gets nothing, and its reader just sees end of file. Either way this end of the
            // descriptor is closed, because the send event carries its own duplicate.
            const auto* offer = static_cast<Offer*>(wl_resource_get_user_data(resource));
            const Selection& current = selections[offer->which];
            if (current.generation == offer->generation && current.source) {
                if (current.source->resource)
                    wl_resource_post_event(current.source->resource, sourceSend, type, fd);
                else
                    (void)!write(fd, current.source->ownData.data(), current.source->ownData.size());
            }
            close(fd);
        },
        [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
    };
    wl_resource_set_implementation(
        offer, &offerImplementation, new Offer{which, selection.generation},
        [](wl_resource* resource) { delete static_cast<Offer*>(wl_resource_get_user_data(resource)); });
    wl_resource_post_event(device, deviceDataOffer, offer);
    for (const std::string& type : selection.source->types)
        wl_resource_post_event(offer, offerOffer, type.c_str());
    wl_resource_post_event(device, event, offer);
}

void setSelection(int which, Source* source) {
    Selection& selection = selections[which];
    // The old source is cancelled only if it belongs to a client and is being replaced by a
    // different source. Own sources need no event.
    if (selection.source && selection.source != source && selection.source->resource)
        wl_resource_post_event(selection.source->resource, sourceCancelled);
    selection.source = source;
    ++selection.generation;
    // Every device hears about the change, including the device that set it, so the setter also
    // receives a new offer.
    for (wl_resource* device : devices)
        announce(device, which);
}

// Runs from a source resource's destroy callback. It clears each selection that still points at
// the Source before it is freed, and announces the empty selection to every device.
void sourceGone(Source* source) {
    for (int which : {0, 1})
        if (selections[which].source == source)
            setSelection(which, nullptr);
}

// libwayland dispatches requests by index, so the member order must follow the interface: offer,
// then destroy. Types are appended in request order, and duplicates are kept.
const struct {
    void (*offer)(wl_client*, wl_resource*, const char*);
    void (*destroy)(wl_client*, wl_resource*);
} sourceImplementation{
    [](wl_client*, wl_resource* resource, const char* type) {
        static_cast<Source*>(wl_resource_get_user_data(resource))->types.emplace_back(type);
    },
    [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
};

// A null source argument in set_selection means the selection is cleared, so it maps to a null
// Source.
Source* sourceOf(wl_resource* resource) {
    return resource ? static_cast<Source*>(wl_resource_get_user_data(resource)) : nullptr;
}

// The member order must match the device interface's requests: set_selection, destroy,
// set_primary_selection.
const struct {
    void (*setSelection)(wl_client*, wl_resource*, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
    void (*setPrimarySelection)(wl_client*, wl_resource*, wl_resource*);
} deviceImplementation{
    [](wl_client*, wl_resource*, wl_resource* source) { setSelection(0, sourceOf(source)); },
    [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
    [](wl_client*, wl_resource*, wl_resource* source) { setSelection(1, sourceOf(source)); },
};

// The member order must match the manager's requests: create_data_source, get_data_device,
// destroy.
const struct {
    void (*createDataSource)(wl_client*, wl_resource*, uint32_t);
    void (*getDataDevice)(wl_client*, wl_resource*, uint32_t, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
} managerImplementation{
    [](wl_client* client, wl_resource* manager, uint32_t id) {
        const auto* family = static_cast<const Family*>(wl_resource_get_user_data(manager));
        wl_resource* resource = wl_resource_create(client, family->source, 1, id);
        auto* source = new Source{resource, {}, {}};
        wl_resource_set_implementation(resource, &sourceImplementation, source, [](wl_resource* gone) {
            Source* source = sourceOf(gone);
            sourceGone(source);
            delete source;
        });
    },
    [](wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
        const auto* family = static_cast<const Family*>(wl_resource_get_user_data(manager));
        wl_resource* device =
            wl_resource_create(client, family->device, wl_resource_get_version(manager), id);
        wl_resource_set_implementation(device, &deviceImplementation, const_cast<Family*>(family),
                                       [](wl_resource* gone) { devices.erase(gone); });
        devices.insert(device);
        // A new device is told both current selections at once, so it does not have to wait for
        // the next change.
        announce(device, 0);
        announce(device, 1);
    },
    [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
};

// The manager resource is created at the version the client asked for. It needs no destroy
// callback because it holds no state beyond the shared Family.
void bindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
    const auto* family = static_cast<const Family*>(data);
    wl_resource* manager = wl_resource_create(client, family->manager, int(version), id);
    wl_resource_set_implementation(manager, &managerImplementation, data, nullptr);
    std::cout << "bound " << family->name << std::endl;
}

void bindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
    // Nothing asks the seat for its devices here.
    wl_resource_create(client, &wl_seat_interface, int(version), id);
}

// "paste": the selection's bytes, read through a pipe as any program would.
struct Paste {
    // The bytes received so far. Each readable wakeup adds at most 4096 of them.
    std::string bytes;
    wl_event_source* source = nullptr;
};

// A read of zero, or an error, means the writer has closed its end. The bytes are then printed as
// two lowercase hex digits each (for example "hi" becomes 6869), the fd watch is removed, and the
// Paste is freed.
int pasteReadable(int fd, uint32_t, void* data) {
    auto* paste = static_cast<Paste*>(data);
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        paste->bytes.append(buffer, size_t(n));
        return 0;
    }
    std::ostringstream hex;
    for (unsigned char c : paste->bytes) {
        static const char digits[] = "0123456789abcdef";
        hex << digits[c >> 4] << digits[c & 15];
    }
    std::cout << "pasted " << hex.str() << std::endl;
    wl_event_source_remove(paste->source);
    delete paste;
    close(fd);
    return 0;
}

// The verb, selection and type are the first three words. Any selection word other than "primary"
// means the clipboard, and unknown verbs do nothing.
void command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, which, type;
    words >> verb >> which >> type;
    const int index = which == "primary" ? 1 : 0;
    if (verb == "copy") {
        std::string text;
        // The rest of the line, after leading whitespace, is the text with its inner spaces kept.
        // For example, "copy clipboard text/plain a b" gives the type text/plain and the text "a
        // b".
        std::getline(words >> std::ws, text);
        ownSources.push_back(std::make_unique<Source>(Source{nullptr, {type}, text}));
        setSelection(index, ownSources.back().get());
        // By this point events have been queued for every device, and the run loop flushes them to
        // the clients.
        std::cout << "copied" << std::endl;
    } else if (verb == "paste") {
        Source* source = selections[index].source;
        int fds[2];
        // No selection and a failed pipe both print "pasted " with no bytes, which is the same
        // output as empty data.
        if (!source || pipe2(fds, O_CLOEXEC) != 0) {
            std::cout << "pasted " << std::endl;
            return;
        }
        if (source->resource) {
            wl_resource_post_event(source->resource, sourceSend, type.c_str(), fds[1]);
            // The flush sends the request to the owning client now instead of at the loop's next
            // flush.
            wl_client_flush(wl_resource_get_client(source->resource));
        } else {
            (void)!write(fds[1], source->ownData.data(), source->ownData.size());
        }
        // The write end is closed here, so the reader sees end of file once the owner also closes
        // its copy.
        close(fds[1]);
        auto* paste = new Paste;
        paste->source = wl_event_loop_add_fd(loop, fds[0], WL_EVENT_READABLE, pasteReadable, paste);
    }
}

// End of input or a read error ends wl_display_run. Complete lines run in order, and a partial
// line waits in pending. For example, reading "copy clipboard t x\npas" runs the copy and keeps
// "pas".
int stdinReadable(int fd, uint32_t, void* data) {
    auto* pending = static_cast<std::string*>(data);
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        // The test is done with us.
        wl_display_terminate(server);
        return 0;
    }
    pending->append(buffer, size_t(n));
    for (size_t end; (end = pending->find('\n')) != std::string::npos;) {
        command(pending->substr(0, end));
        pending->erase(0, end + 1);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The process exits with 2 on wrong usage and with 1 if the display or its socket cannot be
    // set up.
    if (argc != 3)
        return 2;
    const std::string offered = argv[2];
    server = wl_display_create();
    if (!server || wl_display_add_socket(server, argv[1]) != 0)
        return 1;
    loop = wl_display_get_event_loop(server);
    wl_global_create(server, &wl_seat_interface, 5, nullptr, bindSeat);
    if (offered == "ext" || offered == "both")
        wl_global_create(server, extFamily.manager, 1, const_cast<Family*>(&extFamily), bindManager);
    if (offered == "wlr" || offered == "both")
        wl_global_create(server, wlrFamily.manager, 2, const_cast<Family*>(&wlrFamily), bindManager);
    std::string pending;
    // pending lives on main's stack, which outlasts the run loop that uses it.
    wl_event_loop_add_fd(loop, STDIN_FILENO, WL_EVENT_READABLE, stdinReadable, &pending);
    // "ready" is printed only after the socket, globals and stdin watch exist, so a test that
    // waits for it can connect at once.
    std::cout << "ready" << std::endl;
    wl_display_run(server);
    wl_display_destroy(server);
    return 0;
}
