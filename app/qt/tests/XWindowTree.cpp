/*
 * Asks the X server about windows over a connection opened and closed within each public call, so
 * no state outlives a call and every answer is a fresh look at the tree. The walks start at the
 * root, go down through children(), and count or measure the windows that Server::shows accepts. A
 * request that gets no reply reads as no children, no match or no rectangle, so a window destroyed
 * during the walk is passed over.
 */
#include "XWindowTree.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::app::qttest {
namespace {

// xcb hands out replies allocated with malloc that the caller must release with free, not delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* raw)
{
    return Reply<T>(raw, &std::free);
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // The 1 asks for an existing atom only: if no client has created the name, the result is
    // XCB_ATOM_NONE and no window matches.
    const auto answer = reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return answer ? answer->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window)
{
    const auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) {
        return {};
    }
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    // Copies the ids out, since `first` points into the reply that is freed on return.
    return {first, first + xcb_query_tree_children_length(tree.get())};
}

bool belongsTo(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t pidAtom, pid_t pid)
{
    const auto property = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // One 32-bit unit was requested, so a pid is exactly 4 bytes; a missing property or one of
    // another type gives 0.
    if (!property || xcb_get_property_value_length(property.get()) != 4) {
        return false;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
    return static_cast<pid_t>(value) == pid;
}

bool isViewable(xcb_connection_t* connection, xcb_window_t window)
{
    const auto attributes = reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    // Viewable means the ancestors are mapped too, so a mapped window inside a hidden parent does
    // not count.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

/// A connection to $DISPLAY with what every question needs.
struct Server {
    Server()
        : connection(xcb_connect(nullptr, nullptr))
    {
        // xcb_connect returns an object even on failure, which the destructor must still release;
        // `root` then stays unset and isOpen() is false.
        if (xcb_connection_has_error(connection) == 0) {
            pidAtom = atom(connection, "_NET_WM_PID");
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        }
    }
    ~Server() { xcb_disconnect(connection); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool isOpen() const { return root != XCB_WINDOW_NONE; }
    bool shows(xcb_window_t window, pid_t pid) const
    {
        return belongsTo(connection, window, pidAtom, pid) && isViewable(connection, window);
    }

    xcb_connection_t* connection;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    xcb_window_t root = XCB_WINDOW_NONE;
};

/// Calls `found` for every mapped window of `pid` inside another window.
void forEachEmbeddedWindow(const Server& server, pid_t pid, const std::function<void(xcb_window_t)>& found)
{
    if (!server.isOpen()) {
        return;
    }
    // Depth first below the root's own children: only windows inside another.
    std::vector<xcb_window_t> pending;
    for (const xcb_window_t topLevel : children(server.connection, server.root)) {
        for (const xcb_window_t inner : children(server.connection, topLevel)) {
            pending.push_back(inner);
        }
    }
    while (!pending.empty()) {
        const xcb_window_t window = pending.back();
        pending.pop_back();
        if (server.shows(window, pid)) {
            found(window);
        }
        // Descends below matches too: a matching window inside another matching one is reported
        // separately, giving a count of 2.
        for (const xcb_window_t inner : children(server.connection, window)) {
            pending.push_back(inner);
        }
    }
}

} // namespace

int embeddedWindowsOf(pid_t pid)
{
    const Server server;
    int count = 0;
    forEachEmbeddedWindow(server, pid, [&](xcb_window_t) { ++count; });
    return count;
}

int topLevelWindowsOf(pid_t pid)
{
    const Server server;
    if (!server.isOpen()) {
        return 0;
    }
    int count = 0;
    for (const xcb_window_t window : children(server.connection, server.root)) {
        if (server.shows(window, pid)) {
            ++count;
        }
    }
    return count;
}

std::optional<ScreenRect> embeddedWindowRect(pid_t pid)
{
    const Server server;
    std::optional<ScreenRect> rect;
    forEachEmbeddedWindow(server, pid, [&](xcb_window_t window) {
        // The walk cannot be stopped early, so later windows are ignored once one has been
        // measured.
        if (rect) {
            return;
        }
        const auto geometry = reply(
            xcb_get_geometry_reply(server.connection, xcb_get_geometry(server.connection, window), nullptr));
        // The geometry's own position is relative to the parent: an icon at 4,0 in a host at 100,0
        // must give 104,0.
        const auto origin = reply(xcb_translate_coordinates_reply(
            server.connection, xcb_translate_coordinates(server.connection, window, server.root, 0, 0), nullptr));
        if (geometry && origin) {
            rect = ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        }
    });
    return rect;
}

} // namespace korvana::app::qttest
