#pragma once
// What SDL cannot tell about an X11 clipboard: it reads an empty text both when the clipboard holds
// no text and when it holds a text of no characters. Kept apart from the shell, since Xlib's
// headers would clash with the program's names.

namespace kovra::shell {

// x11_clipboard_holds_empty_text asks the X display named by DISPLAY for the clipboard's text, on
// a connection of its own, and tells whether the owner handed over a text of no characters. False
// when nothing owns the clipboard, the owner offers no text, does not answer within a second, or
// libX11 or the display cannot be reached. libX11 is looked up at run time, as SDL does.
bool x11_clipboard_holds_empty_text();

}  // namespace kovra::shell
