#pragma once
// Secrets kept outside the settings file: one item per name in the platform's credential store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessa::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's secret, or nothing when no item of that name exists. A store that cannot be reached
  // holds nothing, so reading from it is not an error.
  virtual core::Result<std::optional<std::string>> read(std::string_view item) = 0;
  // Creates or replaces the item. Fails when the store cannot keep it; never falls back elsewhere.
  virtual core::Status store(std::string_view item, std::string_view secret) = 0;
  // Deletes the item; a missing item, or an unreachable store, is not an error.
  virtual core::Status remove(std::string_view item) = 0;
};

// The desktop's Secret Service (libsecret), items labelled for vessamark.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide store: the desktop's Secret Service.
std::shared_ptr<CredentialStore> credential_store();

// The text for a store that cannot keep a non-empty secret.
std::string credential_store_unavailable_text(std::string_view detail);

}  // namespace vessa::platform
