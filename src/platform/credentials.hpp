#pragma once
// Secrets kept outside the settings file: one item per data folder and name in the platform's
// credential store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessa::platform {

// Every item belongs to one data folder (`folder`, the folder's path as text): a folder reads,
// replaces and deletes its own items only, so two data folders never see or erase each other's.
// Items written before items carried a folder are still read, by every folder that has no item of
// that name of its own; they are never deleted.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's secret, or nothing when the folder has no item of that name (nor an old one stands
  // in). A store that cannot be reached holds nothing, so reading from it is not an error.
  virtual core::Result<std::optional<std::string>> read(std::string_view folder, std::string_view item) = 0;
  // Creates or replaces the folder's item. Fails when the store cannot keep it; never falls back
  // elsewhere.
  virtual core::Status store(std::string_view folder, std::string_view item, std::string_view secret) = 0;
  // Deletes the folder's item, so that the folder reads nothing for that name afterwards; a missing
  // item, or an unreachable store, is not an error.
  virtual core::Status remove(std::string_view folder, std::string_view item) = 0;

  // For tools that look after a whole keyring, never for the settings of one data folder: the
  // secret of any item of that name, of whichever folder (or the older shared item), and the
  // deletion of every item of that name, all folders' and the older one alike.
  virtual core::Result<std::optional<std::string>> read(std::string_view item) = 0;
  virtual core::Status remove(std::string_view item) = 0;
};

// The desktop's Secret Service (libsecret), items labelled for vessamark.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide store: the desktop's Secret Service.
std::shared_ptr<CredentialStore> credential_store();

// The text for a store that cannot keep a non-empty secret.
std::string credential_store_unavailable_text(std::string_view detail);

}  // namespace vessa::platform
