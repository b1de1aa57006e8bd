#pragma once
// Update check, download with progress events, installation and the restart after it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/updater.hpp"

namespace vessa::desktop_shell {

struct DesktopUpdateCheck {
  std::string current_version;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> reason;
};
// Absent optional fields are left out.
core::OrderedJson to_json(const DesktopUpdateCheck& check);

// The updater's configuration: the built-in feed address and key, 30 s, this version and platform, the
// folder of the running program. Test-only overrides: VESSA_UPDATE_FEED_URL, VESSA_UPDATE_PUBLIC_KEY,
// VESSA_UPDATE_INSTALL_DIR.
platform::updater::Config updater_config();

using EmitProgress = std::function<void(double fraction)>;

// Turns the updater's chunk reports into progress events: one per new thousandth of an announced size.
class UpdateProgress {
 public:
  explicit UpdateProgress(EmitProgress emit) : emit_(std::move(emit)) {}
  void chunk(std::uint64_t length, std::optional<std::uint64_t> total);
  void finish() { emit_(1.0); }

 private:
  EmitProgress emit_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_per_mille_ = ~std::uint64_t{0};
};

core::Result<DesktopUpdateCheck> desktop_check_for_update();
// Rejects with "no update available" when the feed offers nothing newer. On success the restart is
// scheduled (300 ms later) before returning.
core::Status desktop_download_and_install_update(const EmitProgress& emit);

// What the restart does: by default the running program replaces itself (exec of /proc/self/exe with
// its own arguments). Tests replace it; VESSA_UPDATE_RESTART_STAMP (test only) writes that file instead.
void set_restart_hook(std::function<void()> hook);
void restart_application();

}  // namespace vessa::desktop_shell
