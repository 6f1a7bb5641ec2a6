/*
 * Keeps passwords in the desktop keyring through libsecret's blocking calls. An operation first
 * builds an attribute table naming what it wants, passes it with the shared schema, then adopts
 * the returned GError in a smart pointer before deciding the outcome. Lookup and store need both
 * service and account, while clearing names the service alone and so reaches every account. The
 * class holds no state of its own, so the keyring is asked anew each time, and failures come back
 * as text starting with "keychain error: ".
 */
#include <libsecret/secret.h>

#include <memory>

#include "lib/glib_handles.hpp"
#include "lib/host_text.hpp"
#include "preferences/keychain.hpp"

namespace vkcm {

namespace {

// The keyring items of this application: one per service and account.
const SecretSchema kPasswordSchema = {
    "com.velmora.manager.Password",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Frees the table on every return path; the strings in it are borrowed and stay with the caller.
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string keychain_error(const std::string& description) { return "keychain error: " + description; }

// Accepts null, because set_password can come here with a false result and no error set; the text
// is then "keychain error: unknown failure".
std::string keychain_error(const GError* error) {
  return keychain_error(error && error->message ? std::string(error->message) : std::string("unknown failure"));
}

// The attributes that name the item (an "entry"); fails for an empty
// service or account.
Result<AttributesPtr> entry_attributes(const std::string& service, const std::string& account) {
  if (service.empty()) return fail(keychain_error("the service name is empty"));
  if (account.empty()) return fail(keychain_error("the account name is empty"));
  AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the strings, which outlive it.
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

class SecretServiceKeychain final : public CredentialBackend {
 public:
  Result<std::optional<std::string>> get_password(const std::string& service, const std::string& account) override {
    auto attributes = entry_attributes(service, account);
    if (!attributes) return std::move(attributes).take_error();
    GError* raw_error = nullptr;
    SecretValuePtr value(secret_password_lookupv_binary_sync(&kPasswordSchema, attributes->get(), nullptr, &raw_error));
    // A null value alone is ambiguous: with an error set the lookup failed, without one there is
    // no such item. The error is therefore tested first.
    GErrorPtr error(raw_error);
    if (error) return fail(keychain_error(error.get()));
    if (!value) return std::optional<std::string>();  // no such item
    gsize length = 0;
    // The bytes still belong to the value, so the result below is a copy that outlives it.
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!is_utf8(std::string_view(bytes, length)))
      return fail(keychain_error("the stored password is not valid UTF-8"));
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> set_password(const std::string& service, const std::string& account,
                            const std::string& password) override {
    auto attributes = entry_attributes(service, account);
    if (!attributes) return std::move(attributes).take_error();
    // The length is passed explicitly, so the text need not end with a zero byte.
    SecretValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    // The label is only for display; the item is found by its attributes.
    const std::string label = service + " password for " + account;
    GError* raw_error = nullptr;
    // Replaces the password of an existing item with the same attributes.
    gboolean stored = secret_password_storev_binary_sync(&kPasswordSchema, attributes->get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value.get(), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (error || !stored) return fail(keychain_error(error.get()));
    return ok();
  }

  Result<void> clear_passwords(const std::string& service) override {
    if (service.empty()) return fail(keychain_error("the service name is empty"));
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    // Libsecret matches on the attributes given, so leaving out the account selects the items of
    // every account stored under this schema.
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    GError* raw_error = nullptr;
    // False without an error when there was nothing to remove.
    secret_password_clearv_sync(&kPasswordSchema, attributes.get(), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (error) return fail(keychain_error(error.get()));
    return ok();
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_system_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vkcm
