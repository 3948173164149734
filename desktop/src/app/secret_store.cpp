#include "app/secret_store.hpp"

#include <libsecret/secret.h>

#include "kovra/crypto/secret.hpp"

namespace kovra::app {
namespace {

constexpr const char* ITEM_ATTRIBUTE = "item";
constexpr const char* ITEM_NAME = "access-key";

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.kovra.Client";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = ITEM_ATTRIBUTE;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

}  // namespace

std::optional<std::string> load_stored_key() {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr);
  if (error != nullptr) {
    g_error_free(error);
  }
  if (text == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> key(std::in_place, text);
  // secret_password_free wipes the library's copy before it frees it.
  secret_password_free(text);
  return key;
}

bool store_key(std::string_view key) {
  GError* error = nullptr;
  bool ok;
  if (key.empty()) {
    secret_password_clear_sync(key_schema(), nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr);
    ok = error == nullptr;
  } else {
    // libsecret wants a terminated string; this copy is wiped as soon as the store has it.
    std::string terminated(key);
    ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kovra access key", terminated.c_str(),
                                    nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr) != FALSE;
    wipe_string(terminated);
  }
  if (error != nullptr) {
    g_error_free(error);
    ok = false;
  }
  return ok;
}

}  // namespace kovra::app
