#pragma once
// What "Paste" keeps of the clipboard text.

#include <string>
#include <string_view>

namespace kovra::app {

// pasted_key turns a clipboard text into the access-key text: line breaks become blanks, the
// text is trimmed of white space, and when it holds "kovra://" only the link is kept, from the
// scheme to the first white space after it, without trailing '!', ')', ',' or '.'.
std::string pasted_key(std::string_view clipboard);

}  // namespace kovra::app
