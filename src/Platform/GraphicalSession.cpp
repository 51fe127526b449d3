#include "Platform/GraphicalSession.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool x11Reachable() {
    if (environment("DISPLAY").empty())
        return false;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    return connection && xcb_connection_has_error(connection.get()) == 0;
}

bool waylandReachable() {
    // A compositor that started us may hand over a connected socket instead of a name.
    if (!environment("WAYLAND_SOCKET").empty())
        return true;
    const std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty())
        return false;
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// What Qt reads: "-platform NAME" (or "--platform") on the command line wins over the variable.
std::string chosenPlatforms(int argc, const char* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-platform" || argument == "--platform")
            return argv[i + 1];
    }
    return environment("QT_QPA_PLATFORM");
}

} // namespace

bool GraphicalSession::displayReachable(int argc, const char* const* argv) {
    // A ";"-separated list of plugins tried in order, each possibly with ":"-separated options.
    // Empty: Qt picks X11 or Wayland itself.
    const std::string platforms = chosenPlatforms(argc, argv);
    if (platforms.empty())
        return x11Reachable() || waylandReachable();
    std::string_view rest = platforms;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        std::string_view plugin = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        plugin = plugin.substr(0, plugin.find(':'));
        if (plugin.empty())
            continue;
        if (plugin == "xcb") {
            if (x11Reachable())
                return true;
        } else if (plugin.starts_with("wayland")) {
            if (waylandReachable())
                return true;
        } else {
            return true;
        }
    }
    return false;
}

const char* GraphicalSession::noDisplaySentence() {
    return "Corvalen needs a graphical desktop session (no display found).";
}
