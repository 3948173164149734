#include "kovra/uri/access_key.hpp"

#include <utility>

#include "kovra/transport/base/text.hpp"

namespace kovra {
namespace {

// is_valid_port accepts one optional '+', then decimal digits (leading zeros allowed) whose
// value lies in 1..65535.
bool is_valid_port(std::string_view text) {
  const auto port = parse_port(text);
  return port.has_value() && *port != 0;
}

// hex_nibble returns the value of a hex digit and sets `bad` to 1 for any other byte. Masks stand
// in for branches so the time taken does not depend on the key's digits.
uint32_t hex_nibble(uint8_t byte, uint32_t& bad) {
  const uint32_t c = byte;
  const uint32_t digit = c ^ 0x30U;                                     // '0'..'9' -> 0..9
  const uint32_t digit_mask = (digit - 10U) >> 8;                       // all ones when digit < 10
  const uint32_t letter = (c & ~0x20U) - 55U;                           // 'A'..'F' and 'a'..'f' -> 10..15
  const uint32_t letter_mask = ((letter - 10U) ^ (letter - 16U)) >> 8;  // all ones when 10..15
  bad |= ~(digit_mask | letter_mask) & 1U;
  return ((digit_mask & digit) | (letter_mask & letter)) & 0x0FU;
}

}  // namespace

AccessKey::AccessKey(AccessKey&& other) noexcept
    : server(std::move(other.server)),
      name(std::move(other.name)),
      server_public_key(std::move(other.server_public_key)),
      psk(std::move(other.psk)) {
  // A short text lives inside the string object, and a move copies it without clearing it.
  other.wipe();
}

AccessKey& AccessKey::operator=(AccessKey&& other) noexcept {
  if (this != &other) {
    wipe();
    server = std::move(other.server);
    name = std::move(other.name);
    server_public_key = std::move(other.server_public_key);
    psk = std::move(other.psk);
    other.wipe();
  }
  return *this;
}

AccessKey::~AccessKey() { wipe(); }

void AccessKey::replace_server(std::string_view new_server) {
  // Copy first: `new_server` may point into the text being wiped.
  std::string next(new_server);
  wipe_string(server);
  server = std::move(next);
}

void AccessKey::wipe() {
  wipe_string(server);
  if (name) {
    wipe_string(*name);
    name.reset();
  }
  server_public_key.wipe();
  psk.wipe();
}

std::string UriError::display_text() const {
  switch (kind_) {
    case Kind::BadScheme:
      return "URI must start with kovra://";
    case Kind::MissingHostPort:
      return "URI missing host:port";
    case Kind::InvalidPort:
      return "URI has invalid port";
    case Kind::MissingParameter:
      return "URI missing parameter '" + parameter_ + "'";
    case Kind::KeyError:
      return "URI key error: " + crypto_.display_text();
  }
  return "unknown URI error";
}

Result<AccessKey, UriError> parse_access_key(std::string_view text) {
  const std::string_view link = trim_white_space(text);
  if (link.substr(0, ACCESS_KEY_SCHEME.size()) != ACCESS_KEY_SCHEME) {
    return Err{UriError::bad_scheme()};
  }
  const std::string_view rest = link.substr(ACCESS_KEY_SCHEME.size());
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) {
    return Err{UriError::missing_parameter("pub")};
  }
  std::string_view authority = rest.substr(0, question);
  const std::string_view query = rest.substr(question + 1);

  while (!authority.empty() && authority.back() == '/') {
    authority.remove_suffix(1);
  }
  if (authority.empty()) {
    return Err{UriError::missing_host_port()};
  }
  if (authority.find('@') != std::string_view::npos || contains_white_space(authority)) {
    return Err{UriError::missing_host_port()};
  }

  std::string_view port;
  if (authority.front() == '[') {
    // The address inside the brackets is not checked: resolving it is tunnel opening's work.
    const size_t close = authority.find("]:");
    if (close == std::string_view::npos || close == 1) {
      return Err{UriError::missing_host_port()};
    }
    port = authority.substr(close + 2);
  } else {
    // The last colon, so an unbracketed IPv6 address still splits before its port.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Err{UriError::missing_host_port()};
    }
    port = authority.substr(colon + 1);
  }
  if (!is_valid_port(port)) {
    return Err{UriError::invalid_port()};
  }

  std::optional<std::string_view> pub;
  std::optional<std::string_view> psk;
  std::optional<std::string_view> name;
  std::string_view pieces = query;
  while (true) {
    const size_t amp = pieces.find('&');
    const std::string_view piece = pieces.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (key == "pub") {
        pub = value;
      } else if (key == "psk") {
        psk = value;
      } else if (key == "name" && !value.empty()) {
        name = value;
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    pieces.remove_prefix(amp + 1);
  }

  if (!pub) {
    return Err{UriError::missing_parameter("pub")};
  }
  auto server_public_key = decode_hex_key(*pub);
  if (!server_public_key) {
    return Err{UriError::key_error(server_public_key.error())};
  }
  if (!psk) {
    return Err{UriError::missing_parameter("psk")};
  }
  auto psk_key = decode_hex_key(*psk);
  if (!psk_key) {
    return Err{UriError::key_error(psk_key.error())};
  }

  AccessKey key;
  key.server = std::string(authority);
  if (name) {
    // The name is display text: bytes that are not UTF-8 become U+FFFD, one per character cut.
    key.name = decode_utf8_lossy(utf8_prefix(*name, ACCESS_KEY_NAME_MAX_CHARS));
  }
  key.server_public_key = std::move(*server_public_key);
  key.psk = std::move(*psk_key);
  return key;
}

Result<Secret<32>, CryptoError> decode_hex_key(std::string_view text) {
  const std::string_view hex = trim_white_space(text);
  if (hex.size() != KEY_HEX_LEN) {
    return Err{CryptoError{CryptoErrorKind::InvalidHexKey}};
  }
  Secret<32> key;
  uint32_t bad = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    const uint32_t high = hex_nibble(static_cast<uint8_t>(hex[2 * i]), bad);
    const uint32_t low = hex_nibble(static_cast<uint8_t>(hex[2 * i + 1]), bad);
    key.bytes()[i] = static_cast<uint8_t>((high << 4) | low);
  }
  if (bad != 0) {
    return Err{CryptoError{CryptoErrorKind::InvalidHexKey}};
  }
  return key;
}

void drop_access_key(AccessKey&& key) {
  // The moved-to local takes the heap storage and frees it wiped; the move wipes what stays in
  // `key`.
  AccessKey doomed(std::move(key));
}

}  // namespace kovra
