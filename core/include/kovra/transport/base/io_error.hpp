#pragma once
// IoError is an operating-system I/O failure: its kind, the errno it came from (0 when the
// failure is the program's own, such as an end of stream inside a whole read) and its text.

#include <cstdint>
#include <string>

namespace kovra {

enum class IoErrorKind : uint8_t {
  UnexpectedEof,  // a whole read met the end of the stream
  WriteZero,      // a send accepted no bytes
  WouldBlock,     // a socket time-out or a non-blocking call with nothing to do
  TimedOut,
  ConnectionRefused,
  Interrupted,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string message;

  // from_errno maps an errno value to its kind and the operating system's message.
  static IoError from_errno(int code);
  static IoError unexpected_eof(std::string message = "failed to fill whole buffer") {
    return IoError{IoErrorKind::UnexpectedEof, 0, std::move(message)};
  }
  static IoError write_zero() { return IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"}; }
  static IoError timed_out(std::string message) { return IoError{IoErrorKind::TimedOut, 0, std::move(message)}; }

  // display_text is the text users see after "I/O error: ".
  const std::string& display_text() const { return message; }
};

}  // namespace kovra
