#pragma once
// The access-key link a user pastes: "kovra://" host ":" port (or "[" address "]:" port) "?" and
// the query keys pub and psk (64 hex digits each) and optionally name. AccessKey is the parsed
// link, UriError why a link was refused, and decode_hex_key the key decoder the server directory
// shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/crypto/crypto_error.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/result.hpp"

namespace kovra {

inline constexpr std::string_view ACCESS_KEY_SCHEME = "kovra://";
inline constexpr size_t ACCESS_KEY_NAME_MAX_CHARS = 32;  // Unicode scalar values
inline constexpr size_t KEY_HEX_LEN = 64;

// AccessKey is a parsed link. It owns its texts and wipes them, spare capacity included, and both
// keys when it is destroyed or moved from; it cannot be copied, so no unwiped copy exists.
struct AccessKey {
  std::string server;               // host:port or [address]:port, exactly as written
  std::optional<std::string> name;  // at most 32 characters; absent when the link names none
  Secret<32> server_public_key;     // the server's static X25519 key
  Secret<32> psk;                   // the user's pre-shared key

  AccessKey() = default;
  AccessKey(AccessKey&& other) noexcept;
  AccessKey& operator=(AccessKey&& other) noexcept;
  AccessKey(const AccessKey&) = delete;
  AccessKey& operator=(const AccessKey&) = delete;
  ~AccessKey();

  // replace_server wipes the current server text and stores `new_server` in its place (for a
  // server picked from the directory). Plain assignment could free the old text unwiped.
  void replace_server(std::string_view new_server);

 private:
  void wipe();
};

// UriError is why parse_access_key refused a link.
class UriError {
 public:
  enum class Kind : uint8_t { BadScheme, MissingHostPort, InvalidPort, MissingParameter, KeyError };

  static UriError bad_scheme() { return UriError(Kind::BadScheme); }
  static UriError missing_host_port() { return UriError(Kind::MissingHostPort); }
  static UriError invalid_port() { return UriError(Kind::InvalidPort); }
  static UriError missing_parameter(std::string query_key) {
    UriError e(Kind::MissingParameter);
    e.parameter_ = std::move(query_key);
    return e;
  }
  static UriError key_error(CryptoError crypto) {
    UriError e(Kind::KeyError);
    e.crypto_ = crypto;
    return e;
  }

  Kind kind() const { return kind_; }
  // parameter is the missing query key ("pub" or "psk") of a MissingParameter error.
  const std::string& parameter() const { return parameter_; }
  // crypto_error is the decoding failure of a KeyError.
  const CryptoError& crypto_error() const { return crypto_; }

  // display_text is the exact user-facing text of the error.
  std::string display_text() const;

 private:
  explicit UriError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string parameter_;
  CryptoError crypto_{CryptoErrorKind::InvalidHexKey};
};

// parse_access_key reads a pasted link. It returns the key, or the first check that failed as a
// UriError; it never returns a partly filled key. Nothing is percent-decoded and no name is
// resolved. The caller still owns `text` and wipes it when it held a key.
Result<AccessKey, UriError> parse_access_key(std::string_view text);

// decode_hex_key reads 64 hex digits of either case, with Unicode White_Space around them allowed,
// into 32 bytes (first digit of each pair is the high nibble). Anything else is InvalidHexKey. The
// digits are decoded without branching on their values.
Result<Secret<32>, CryptoError> decode_hex_key(std::string_view text);

// drop_access_key ends a parsed key: its texts and keys are zeroed and their storage released.
// `key` is left empty.
void drop_access_key(AccessKey&& key);

}  // namespace kovra
