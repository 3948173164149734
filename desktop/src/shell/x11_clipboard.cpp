/*
 * Asks the owner of the X11 clipboard to convert its content to UTF-8 text and reports whether the
 * result has zero length. The Xlib entry points are resolved at run time into a table of function
 * pointers, and the query runs only once all of them are found. The query then opens its own
 * connection, makes a window to receive the answer, requests the conversion and waits for the
 * reply until a deadline. Every failure on the way yields false, so true always means an empty
 * text was seen.
 */
#include "shell/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <type_traits>

namespace kovra::shell {
namespace {

// The few Xlib calls the question needs, from the library SDL already loaded.
struct Xlib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XGetSelectionOwner) selection_owner = nullptr;
  decltype(&XDefaultRootWindow) root_window = nullptr;
  decltype(&XCreateSimpleWindow) create_window = nullptr;
  decltype(&XDestroyWindow) destroy_window = nullptr;
  decltype(&XConvertSelection) convert_selection = nullptr;
  decltype(&XFlush) flush = nullptr;
  decltype(&XConnectionNumber) connection_number = nullptr;
  decltype(&XCheckTypedWindowEvent) check_typed_window_event = nullptr;
  decltype(&XGetWindowProperty) get_window_property = nullptr;
  decltype(&XFree) free = nullptr;
  void* library = nullptr;

  Xlib() = default;
  Xlib(const Xlib&) = delete;
  Xlib& operator=(const Xlib&) = delete;
  // Also covers a load that found the library but not every function.
  ~Xlib() {
    if (library != nullptr) {
      dlclose(library);
    }
  }

  bool load() {
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return false;
    }
    const auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
      return fn != nullptr;
    };
    // The chain stops at the first missing name and leaves the later pointers null, so nothing may
    // be called through them unless load returned true.
    return get(open_display, "XOpenDisplay") && get(close_display, "XCloseDisplay") &&
           get(intern_atom, "XInternAtom") && get(selection_owner, "XGetSelectionOwner") &&
           get(root_window, "XDefaultRootWindow") && get(create_window, "XCreateSimpleWindow") &&
           get(destroy_window, "XDestroyWindow") && get(convert_selection, "XConvertSelection") &&
           get(flush, "XFlush") && get(connection_number, "XConnectionNumber") &&
           get(check_typed_window_event, "XCheckTypedWindowEvent") && get(get_window_property, "XGetWindowProperty") &&
           get(free, "XFree");
  }
};

// How long the clipboard's owner has to answer: what SDL itself waits.
constexpr std::chrono::milliseconds ANSWER_TIME{1000};

}  // namespace

bool x11_clipboard_holds_empty_text() {
  Xlib x;
  if (!x.load()) {
    return false;
  }
  Display* display = x.open_display(nullptr);
  if (display == nullptr) {
    return false;
  }
  const Atom clipboard = x.intern_atom(display, "CLIPBOARD", False);
  const Atom utf8 = x.intern_atom(display, "UTF8_STRING", False);
  const Atom target = x.intern_atom(display, "KOVRA_CLIPBOARD", False);
  bool empty_text = false;
  if (x.selection_owner(display, clipboard) != None) {
    // This window is never mapped; it exists so that the owner has somewhere to put the property
    // and send the event.
    const Window window = x.create_window(display, x.root_window(display), 0, 0, 1, 1, 0, 0, 0);
    x.convert_selection(display, clipboard, utf8, target, window, CurrentTime);
    x.flush(display);
    XEvent event{};
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIME;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      // This check does not block, which keeps the deadline in force when the owner stays silent.
      answered = x.check_typed_window_event(display, window, SelectionNotify, &event) == True;
      if (!answered) {
        // Sleeps until the server sends something or 20 ms pass; either way the loop looks at the
        // queue and the clock again.
        pollfd fd{x.connection_number(display), POLLIN, 0};
        (void)poll(&fd, 1, 20);
      }
    }
    // No property in the answer: the owner has no text to give.
    if (answered && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long bytes_after = 0;
      unsigned char* data = nullptr;
      // Asking for none of it still tells the type and how long it is.
      if (x.get_window_property(display, window, target, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                &bytes_after, &data) == Success) {
        // With a requested length of 0, bytes_after is the whole size: "abc" leaves 3 and gives
        // false, an empty text leaves 0. The type must match too, because a property that does not
        // exist also reports 0 bytes, with type None.
        empty_text = type == utf8 && bytes_after == 0;
        // Xlib can allocate a buffer even when no items are returned, and the caller has to free
        // it.
        if (data != nullptr) {
          x.free(data);
        }
      }
    }
    x.destroy_window(display, window);
  }
  // Must come before x goes out of scope, since its destructor closes the library this call runs
  // in.
  x.close_display(display);
  return empty_text;
}

}  // namespace kovra::shell
