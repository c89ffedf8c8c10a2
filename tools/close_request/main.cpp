// close-request PID [ROLE [--check]]: sends the top-level window of process
// PID whose WM_WINDOW_ROLE is ROLE (default "main") the WM_DELETE_WINDOW
// message, as a window manager does when the user clicks the title bar's
// close button or presses Alt+F4. With --check it sends nothing and only
// tells whether that window is shown. The display is $DISPLAY. Exit 0 once
// sent (or shown); 1 when no such window exists, it is not shown yet, or it
// does not take the message; 2 on bad arguments or no display.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    if (data && type == XA_CARDINAL && format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return value;
}

std::string text_property(Display* display, Window window, Atom name)
{
    XTextProperty property{};
    std::string text;
    if (XGetTextProperty(display, window, &property, name) && property.value)
        text.assign(reinterpret_cast<const char*>(property.value), property.nitems);
    if (property.value)
        XFree(property.value);
    return text;
}

bool takes_delete(Display* display, Window window, Atom delete_window)
{
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            found = found || protocols[i] == delete_window;
        XFree(protocols);
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    const bool check_only = argc == 4 && std::strcmp(argv[3], "--check") == 0;
    if (argc < 2 || argc > 4 || (argc == 4 && !check_only)) {
        std::fprintf(stderr, "usage: close-request PID [ROLE [--check]]\n");
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    const std::string role = argc >= 3 ? argv[2] : "main";
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "close-request: cannot open the display\n");
        return 2;
    }
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom wm_role = XInternAtom(display, "WM_WINDOW_ROLE", False);
    const Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

    Window root = DefaultRootWindow(display), parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int code = 1;
    // Without a window manager the top-level windows are the root's children.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && code != 0; ++i) {
            const Window window = children[i];
            if (cardinal_property(display, window, wm_pid) != pid || text_property(display, window, wm_role) != role)
                continue;
            if (check_only) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                    code = 0;
                continue;
            }
            if (!takes_delete(display, window, delete_window)) {
                std::fprintf(stderr, "close-request: the window does not take WM_DELETE_WINDOW\n");
                break;
            }
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = wm_protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
            XSync(display, False);
            code = 0;
        }
        if (children)
            XFree(children);
    }
    if (code == 1 && !check_only)
        std::fprintf(stderr, "close-request: no window of process %lu with role %s\n", pid, role.c_str());
    XCloseDisplay(display);
    return code;
}
