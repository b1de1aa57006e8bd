#pragma once
// The updater: the JSON update feed, version comparison, package download, minisign signature check
// (libsodium) against the built-in public key, and installation by replacing the program's files.
//
// Feed: {"version", "notes"?, "pub_date"? (RFC 3339), and "platforms": {TARGET: {"url", "signature"}} or
// top-level "url" and "signature"}. Our target is "linux-<machine>" (e.g. "linux-x86_64").
// "signature" is the Base64 text of a minisign signature file whose trusted comment names the
// package's version ("version:1.0.4"); the package is a ZIP archive of the files to place below the
// install folder, paths relative to it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessa::platform::updater {

struct Config {
  std::string feed_url;
  std::string public_key;  // Base64 of the two-line minisign public-key file
  std::chrono::seconds timeout{30};
  std::string current_version;
  std::string target;                   // platform key in the feed
  std::filesystem::path install_folder;  // where the package's files go
};

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, with the feed's own offset
  std::string url;
  std::string signature;
};

// This machine's platform key.
std::string current_target();
// Checks the key's form; the error is the build error of the updater.
core::Status validate(const Config& config);

// The feed's offer when its version for our target is newer than ours; nothing when it is not newer or
// the feed has no entry for our target.
core::Result<std::optional<Offer>> check(const Config& config);

// Semantic versions ("1.2.3", "v1.2.3-beta.1"); an unreadable version is an error.
core::Result<int> compare_versions(std::string_view left, std::string_view right);

// Verifies `data` against a minisign signature (the Base64 text of the signature file) and a public key
// (the Base64 text of the public-key file). Both the "Ed" and the prehashed "ED" forms are accepted.
// Gives the signature's trusted comment, which the signature covers as well.
core::Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          std::string_view public_key_base64);

// A package's signature binds its version: its trusted comment must hold the field
// "version:<version>" (fields separated by tabs or spaces, as minisign writes "timestamp:…\tfile:…"),
// naming the feed's version.
core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

struct Callbacks {
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_finish;  // after the last chunk, before the signature check
};

// Downloads the package, verifies its signature and the version that signature names, checks every
// entry (paths, duplicates, links, sizes) against the package and the install folder, unpacks it
// completely beside the install folder and only then moves each file over its old one. A failure at
// any step leaves the installed files as they were: during the moves, what was moved goes back.
core::Status download_and_install(const Config& config, const Offer& offer, const Callbacks& callbacks);

}  // namespace vessa::platform::updater
