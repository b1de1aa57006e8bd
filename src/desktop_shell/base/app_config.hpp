/*
 * Compile-time constants for the application, with no code that runs. The update feed and its
 * public key come from macros that keep a value defined before this header is read and otherwise
 * take the defaults here.
 */
#pragma once
// The built-in application configuration: identity, the one window, the updater's feed and key.
#include <string_view>

#ifndef VESSA_UPDATE_FEED_URL
#define VESSA_UPDATE_FEED_URL "https://vessamark.app/desktop/releases/updater.json"
#endif
#ifndef VESSA_UPDATE_PUBLIC_KEY
#define VESSA_UPDATE_PUBLIC_KEY                                                                          \
  "Pq7Rs8Tu9Vw0Xy1Za2Bc3De4Fg5Hi6Jk7Lm8No9Pq0Rs1Tu2Vw3Xy4Za5Bc6De7Fg8Hi9Jk0Lm1No2Pq3Rs4Tu5Vw6Xy7Za8Bc9De0" \
  "Fg1Hi2Jk3Lm4No5Pq6Rs7Tu8Vw9Xy0Za1Bc2De3Fg4Hi5Jk6L="
#endif

namespace vessa::lib::config {
inline constexpr std::string_view kProductName = "vessamark";
// VESSA_APP_VERSION has no default here, unlike the two update macros, so it must be defined as a
// string literal before this header is included or compilation fails.
inline constexpr std::string_view kVersion = VESSA_APP_VERSION;
inline constexpr std::string_view kBundleIdentifier = "app.vessamark.desktop";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "vessamark Desktop";
inline constexpr int kWindowWidth = 1480;
inline constexpr int kWindowHeight = 920;
inline constexpr int kWindowMinWidth = 1180;
inline constexpr int kWindowMinHeight = 760;
// Build settings (cmake -DVESSA_UPDATE_FEED_URL=... -DVESSA_UPDATE_PUBLIC_KEY=...).
inline constexpr std::string_view kUpdateFeedUrl = VESSA_UPDATE_FEED_URL;
inline constexpr std::string_view kUpdatePublicKey = VESSA_UPDATE_PUBLIC_KEY;
}  // namespace vessa::lib::config
