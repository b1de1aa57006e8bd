#include "platform/credentials.hpp"

#include <cstdlib>
#include <utility>

#include <libsecret/secret.h>

namespace vessa::platform {
namespace {

const SecretSchema* vessa_schema() {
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

class SecretServiceStore : public CredentialStore {
 public:
  core::Result<std::optional<std::string>> read(std::string_view item) override {
    if (!session_bus_configured()) return std::optional<std::string>{};
    std::string name(item);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(vessa_schema(), nullptr, &error, "item", name.c_str(), nullptr);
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

  core::Status store(std::string_view item, std::string_view secret) override {
    if (!session_bus_configured()) return core::fail(credential_store_unavailable_text("no D-Bus session"));
    std::string name(item);
    std::string value(secret);
    std::string label = "vessamark " + name;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(vessa_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "item", name.c_str(), nullptr);
    if (error != nullptr) return core::fail(credential_store_unavailable_text(take_message(error)));
    if (!ok) return core::fail(credential_store_unavailable_text("the item was not stored"));
    return {};
  }

  core::Status remove(std::string_view item) override {
    if (!session_bus_configured()) return {};
    std::string name(item);
    GError* error = nullptr;
    secret_password_clear_sync(vessa_schema(), nullptr, &error, "item", name.c_str(), nullptr);
    if (error != nullptr) {
      if (is_unreachable(error)) {
        g_error_free(error);
        return {};
      }
      return core::fail("删除系统凭据失败：" + take_message(error));
    }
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
