// The Secret Service (GNOME Keyring, KWallet...) through libsecret. Each
// credential is one item of our schema, its target name an attribute and its
// blob the secret.
#include <libsecret/secret.h>

#include "x/windowsx/cred/credentials.h"

namespace windowsx {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"com.torvanel.VantryDesktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target_name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

errx::Error Take(GError* err, const std::string& what) {
  std::string text = what + ": " + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return errx::Error::New(text);
}

class secretStore final : public CredentialStore {
 public:
  explicit secretStore(SecretService* svc) : svc_(svc) {}
  ~secretStore() override { g_object_unref(svc_); }

  errx::Result<std::vector<Credential>> Enumerate() override {
    GError* err = nullptr;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(
        svc_, Schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
    g_hash_table_unref(attrs);
    if (err) return Take(err, "searching the Secret Service");
    std::vector<Credential> out;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      GHashTable* a = secret_item_get_attributes(item);
      auto* target = static_cast<const char*>(g_hash_table_lookup(a, "target_name"));
      SecretValue* v = secret_item_get_secret(item);
      if (target && v) {
        gsize len = 0;
        const gchar* data = secret_value_get(v, &len);
        out.push_back(Credential{target, std::string(data, len)});
      }
      if (v) secret_value_unref(v);
      g_hash_table_unref(a);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  errx::Result<std::string> Read(const std::string& target) override {
    GError* err = nullptr;
    SecretValue* v = secret_service_lookup_sync(svc_, Schema(), Attrs(target).get(), nullptr, &err);
    if (err) return Take(err, "reading a credential");
    if (!v) return ErrCredentialNotFound();
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    std::string blob(data, len);
    secret_value_unref(v);
    return blob;
  }

  errx::Error Write(const std::string& target, std::string_view blob) override {
    if (auto e = CheckCredentialBlob(blob)) return e;
    GError* err = nullptr;
    SecretValue* v =
        secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/json");
    std::string label = "Vantry-Desktop " + target;
    gboolean ok =
        secret_service_store_sync(svc_, Schema(), Attrs(target).get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), v, nullptr, &err);
    secret_value_unref(v);
    if (!ok || err) return Take(err, "writing a credential");
    return {};
  }

  errx::Error Delete(const std::string& target) override {
    GError* err = nullptr;
    gboolean removed =
        secret_service_clear_sync(svc_, Schema(), Attrs(target).get(), nullptr, &err);
    if (err) return Take(err, "deleting a credential");
    if (!removed) return ErrCredentialNotFound();
    return {};
  }

  std::string Kind() const override { return "secret-service"; }

 private:
  struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
  };
  // The attribute table points into `target`, which outlives the call.
  static std::unique_ptr<GHashTable, HashUnref> Attrs(const std::string& target) {
    GHashTable* h = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(h, const_cast<char*>("target_name"), const_cast<char*>(target.c_str()));
    return std::unique_ptr<GHashTable, HashUnref>(h);
  }

  SecretService* svc_;
};

}  // namespace

errx::Result<std::shared_ptr<CredentialStore>> NewSecretServiceStore() {
  GError* err = nullptr;
  // Opening a session makes the bus start or reach the provider now, so a
  // missing one shows here rather than at the first write.
  SecretService* svc =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                              SECRET_SERVICE_LOAD_COLLECTIONS),
                              nullptr, &err);
  if (!svc) return Take(err, "connecting to the Secret Service");
  if (err) g_error_free(err);
  return std::shared_ptr<CredentialStore>(std::make_shared<secretStore>(svc));
}

}  // namespace windowsx
