#include "platform/credentials.hpp"

#include <cstdlib>
#include <utility>

#include <libsecret/secret.h>

namespace vessa::platform {
namespace {

// Items of one data folder. A schema of its own, so that lookups of the older folder-less items
// below never match these, nor these those.
const SecretSchema* folder_schema() {
  static const SecretSchema schema = {
      "app.vessamark.FolderCredential",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Items as earlier versions kept them: by name only, shared by every data folder.
const SecretSchema* unscoped_schema() {
  static const SecretSchema schema = {
      "app.vessamark.Credential",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Without a session bus there is no Secret Service; asking GLib anyway would try to autolaunch one.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// Errors that mean the service is not there at all, as opposed to a service that refused.
bool is_unreachable(const GError* error) {
  return error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
}

std::string take_message(GError* error) {
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// A found secret, nothing for no item (or no service), or the service's refusal.
core::Result<std::optional<std::string>> taken(gchar* secret, GError* error) {
  if (error != nullptr) {
    if (is_unreachable(error)) {
      g_error_free(error);
      return std::optional<std::string>{};
    }
    return core::fail("读取系统凭据存储失败：" + take_message(error));
  }
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

class SecretServiceStore : public CredentialStore {
 public:
  core::Result<std::optional<std::string>> read(std::string_view folder, std::string_view item) override {
    if (!session_bus_configured()) return std::optional<std::string>{};
    auto own = lookup_own(folder, item);
    if (!own) return own;
    // An empty item is one the folder emptied while an older shared item of the name exists: the
    // folder holds nothing, and the shared item stays hidden from it.
    if (*own) return (*own)->empty() ? std::optional<std::string>{} : std::move(*own);
    return lookup_unscoped(item);
  }

  core::Status store(std::string_view folder, std::string_view item, std::string_view secret) override {
    if (!session_bus_configured()) return core::fail(credential_store_unavailable_text("no D-Bus session"));
    return store_own(folder, item, secret);
  }

  core::Status remove(std::string_view folder, std::string_view item) override {
    if (!session_bus_configured()) return {};
    const std::string name(item), scope(folder);
    GError* error = nullptr;
    secret_password_clear_sync(folder_schema(), nullptr, &error, "item", name.c_str(), "folder", scope.c_str(),
                               nullptr);
    if (error != nullptr) {
      if (is_unreachable(error)) {
        g_error_free(error);
        return {};
      }
      return core::fail("删除系统凭据失败：" + take_message(error));
    }
    // The older shared item may belong to another folder as well, so it is hidden, not deleted.
    auto shared = lookup_unscoped(item);
    if (!shared) return core::fail(shared.error());
    if (*shared) return store_own(folder, item, "");
    return {};
  }

  core::Result<std::optional<std::string>> read(std::string_view item) override {
    if (!session_bus_configured()) return std::optional<std::string>{};
    const std::string name(item);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(folder_schema(), nullptr, &error, "item", name.c_str(), nullptr);
    auto any = taken(secret, error);
    if (!any || (*any && !(*any)->empty())) return any;
    return lookup_unscoped(item);
  }

  core::Status remove(std::string_view item) override {
    if (!session_bus_configured()) return {};
    const std::string name(item);
    for (const SecretSchema* schema : {folder_schema(), unscoped_schema()}) {
      GError* error = nullptr;
      secret_password_clear_sync(schema, nullptr, &error, "item", name.c_str(), nullptr);
      if (error == nullptr) continue;
      if (is_unreachable(error)) {
        g_error_free(error);
        return {};
      }
      return core::fail("删除系统凭据失败：" + take_message(error));
    }
    return {};
  }

 private:
  static core::Result<std::optional<std::string>> lookup_own(std::string_view folder, std::string_view item) {
    const std::string name(item), scope(folder);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(folder_schema(), nullptr, &error, "item", name.c_str(), "folder",
                                                scope.c_str(), nullptr);
    return taken(secret, error);
  }

  static core::Result<std::optional<std::string>> lookup_unscoped(std::string_view item) {
    const std::string name(item);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(unscoped_schema(), nullptr, &error, "item", name.c_str(), nullptr);
    return taken(secret, error);
  }

  static core::Status store_own(std::string_view folder, std::string_view item, std::string_view secret) {
    const std::string name(item), scope(folder), value(secret);
    const std::string label = "vessamark " + name + " (" + scope + ")";
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(folder_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "item", name.c_str(), "folder", scope.c_str(), nullptr);
    if (error != nullptr) return core::fail(credential_store_unavailable_text(take_message(error)));
    if (!ok) return core::fail(credential_store_unavailable_text("the item was not stored"));
    return {};
  }
};

}  // namespace

std::string credential_store_unavailable_text(std::string_view detail) {
  return "系统凭据存储不可用，凭据未保存：" + std::string(detail);
}

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> credential_store() {
  static const std::shared_ptr<CredentialStore> store = make_secret_service_store();
  return store;
}

}  // namespace vessa::platform
