/*
 * Backs the desktop update commands: one asks the feed whether a newer version exists, the other
 * downloads and installs it and then schedules a restart. Both build a fresh configuration and
 * query the feed themselves, so an install does not depend on an earlier check. Chunk reports pass
 * through a filter that thins them out before they are emitted. The restart runs on a background
 * task and takes the first choice that applies: the replaced hook, the stamp file, or exec of the
 * running binary. The hook is shared state behind a mutex.
 */
#include "desktop_shell/updater.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/task_pool.hpp"
#include "core/time.hpp"
#include "desktop_shell/base/app_config.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace updater = platform::updater;

core::OrderedJson to_json(const DesktopUpdateCheck& check) {
  core::OrderedJson out = core::OrderedJson::object();
  out["currentVersion"] = check.current_version;
  out["available"] = check.available;
  if (check.version) out["version"] = *check.version;
  if (check.notes) out["notes"] = *check.notes;
  if (check.pub_date) out["pubDate"] = *check.pub_date;
  if (check.reason) out["reason"] = *check.reason;
  return out;
}

namespace {
// A variable that is set but empty counts as unset, so the built-in value still applies.
std::string setting(const char* variable, std::string_view built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

// On Linux this link names the running binary, so the result does not depend on how the program
// was started. If it cannot be read, the working directory is used; neither call throws.
fs::path program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}
}  // namespace

updater::Config updater_config() {
  updater::Config config;
  config.feed_url = setting("VESSA_UPDATE_FEED_URL", lib::config::kUpdateFeedUrl);
  config.public_key = setting("VESSA_UPDATE_PUBLIC_KEY", lib::config::kUpdatePublicKey);
  config.timeout = std::chrono::seconds(30);
  config.current_version = std::string(lib::config::kVersion);
  config.target = updater::current_target();
  const char* install = std::getenv("VESSA_UPDATE_INSTALL_DIR");
  config.install_folder = install != nullptr && *install != '\0' ? fs::path(install) : program_folder();
  return config;
}

void UpdateProgress::chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  // Without a usable total there is no fraction to report, and the bytes are not counted either.
  if (!total || *total == 0) return;
  downloaded_ += length;
  double ratio = static_cast<double>(downloaded_) / static_cast<double>(*total);
  // More bytes than announced hold the value at 1.0 instead of passing it.
  if (ratio > 1.0) ratio = 1.0;
  // With a total of 2,000,000 bytes, 500,000 received gives 250 and emits 0.25; 1,000 more gives
  // 250.5, cut to 250, and emits nothing.
  const auto per_mille = static_cast<std::uint64_t>(ratio * 1000.0);
  // The field starts at the largest 64-bit value, which no step from 0 to 1000 equals, so the
  // first counted chunk emits even at 0.
  const std::uint64_t previous = std::exchange(last_per_mille_, per_mille);
  if (previous == per_mille) return;
  emit_(static_cast<double>(per_mille) / 1000.0);
}

core::Result<DesktopUpdateCheck> desktop_check_for_update() {
  const auto config = updater_config();
  DesktopUpdateCheck check;
  check.current_version = config.current_version;
  auto offer = updater::check(config);
  if (!offer) return core::fail(offer.error());
  // The outer result tells whether the check worked, the inner optional whether there is an offer.
  // No offer is a success with available left false.
  if (!*offer) return check;
  check.available = true;
  check.version = (*offer)->version;
  check.notes = (*offer)->notes;
  check.pub_date = (*offer)->pub_date;
  return check;
}

core::Status desktop_download_and_install_update(const EmitProgress& emit) {
  const auto config = updater_config();
  auto offer = updater::check(config);
  if (!offer) return core::fail(offer.error());
  if (!*offer) return core::fail("no update available");
  UpdateProgress progress(emit);
  updater::Callbacks callbacks;
  // Both callbacks refer to the local progress object, so they must not be called after this
  // function has returned.
  callbacks.on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) { progress.chunk(length, total); };
  callbacks.on_finish = [&] { progress.finish(); };
  if (auto installed = updater::download_and_install(config, **offer, callbacks); !installed) return installed;
  // The delay lets the command's answer reach the page first.
  core::post_task([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    restart_application();
  });
  return {};
}

namespace {
// Function-local statics are built on first use, so the hook can be set from any point of
// start-up.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& hook() {
  static std::function<void()> value;
  return value;
}

void exec_self() {
  std::vector<std::string> args;
  if (auto cmdline = core::files::read_file("/proc/self/cmdline")) {
    std::string current;
    for (char c : *cmdline) {
      // Linux ends each argument with a zero byte, so "a\0b\0" gives two entries, and two zero
      // bytes in a row keep an empty argument in its place.
      if (c == '\0') {
        args.push_back(std::move(current));
        // A moved-from string has unspecified content, so it is cleared before the next argument
        // is collected.
        current.clear();
      } else {
        current += c;
      }
    }
  }
  if (args.empty()) args.push_back("vessa-desktop");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until execv,
  // which also needs the closing null.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Only reached when exec failed: the old program keeps running.
}
}  // namespace

void set_restart_hook(std::function<void()> replacement) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(replacement);
}

void restart_application() {
  std::function<void()> chosen;
  {
    // The hook is copied under the lock and called after its release, so a hook that calls
    // set_restart_hook does not deadlock.
    std::lock_guard lock(hook_mutex());
    chosen = hook();
  }
  if (chosen) return chosen();
  if (const char* stamp = std::getenv("VESSA_UPDATE_RESTART_STAMP"); stamp != nullptr && *stamp != '\0') {
    // Stands in for the restart, which has no caller to answer: a stamp that cannot be written is logged.
    if (auto written = core::files::write_file_atomic(stamp, core::current_timestamp()); !written) {
      std::fprintf(stderr, "[updater] Error: restart stamp not written: %s\n", written.error().c_str());
    }
    // With a stamp configured the program is never replaced, even if the write failed.
    return;
  }
  exec_self();
}

}  // namespace vessa::desktop_shell
