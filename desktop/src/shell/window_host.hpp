#pragma once
// WindowHost is everything the interface may ask of the window around it. The SDL shell is the
// real one; headless tests supply their own, so no page needs a window to run.

#include <optional>
#include <string>

namespace kovra::shell {

// DragZone is a rectangle in window coordinates (points) where a press moves the window.
struct DragZone {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // request_repaint_after asks for another frame no later than `seconds` from now; the earliest
  // request of a frame wins. Without one the window sleeps until the next input event.
  virtual void request_repaint_after(double seconds) = 0;

  // close_window ends the run loop after the current frame; the exit callback then runs.
  virtual void close_window() = 0;
  virtual void minimize_window() = 0;

  // set_drag_zone names the area that moves the window when pressed, for this and later frames.
  virtual void set_drag_zone(const DragZone& zone) = 0;

  // start_window_move moves the window with the pointer until the primary button is released.
  virtual void start_window_move() = 0;

  // clipboard_text is the clipboard's text (which may be of no characters), or nothing when the
  // clipboard holds no text or cannot be read.
  virtual std::optional<std::string> clipboard_text() = 0;

  // set_clipboard_text puts a text on the clipboard; false when that failed.
  virtual bool set_clipboard_text(const std::string& text) = 0;
};

}  // namespace kovra::shell
