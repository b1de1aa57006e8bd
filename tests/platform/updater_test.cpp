/*
 * Tests the updater from version comparison through feed checks to replacing files on disk. The
 * UpdaterHost fixture ties the pieces together: put() registers a package with a loopback host,
 * feed() or an offer names it with a signature, and check() or download_and_install() then works
 * on a temporary install folder. Many cases expect a refusal, and for installs they also check
 * that the old files are still in place.
 */
#include "platform/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/update_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace updater = vessa::platform::updater;
using vessa::testing::make_zip;
using vessa::testing::MinisignKey;
using vessa::testing::read_text;
using vessa::testing::TempDir;
using vessa::testing::UpdateHost;
using vessa::testing::write_text;

TEST(UpdaterVersions, SemanticOrder) {
  struct Case {
    const char* left;
    const char* right;
    int order;
  } cases[] = {
      {"1.0.4", "1.0.3", 1},         {"1.0.3", "1.0.3", 0},       {"v1.0.3", "1.0.3", 0},
      {"1.0.10", "1.0.9", 1},        {"2.0.0", "10.0.0", -1},     {"1.0.3-beta.1", "1.0.3", -1},
      {"1.0.3-beta.2", "1.0.3-beta.10", -1}, {"1.0.3-alpha", "1.0.3-1", 1}, {"1.0.3+build7", "1.0.3", 0},
  };
  // The cases show the rules: numbers compare as numbers, so 10 is above 9; a pre-release is below
  // its release; a numeric pre-release part is below a word; a leading "v" and build data after
  // "+" do not count.
  for (const auto& c : cases) {
    auto order = updater::compare_versions(c.left, c.right);
    ASSERT_TRUE(order) << c.left;
    EXPECT_EQ(*order, c.order) << c.left << " vs " << c.right;
  }
  // Exactly three numeric parts are needed, and a dash must be followed by something.
  for (const char* bad : {"", "1.0", "1.0.x", "1..0", "1.0.0-"}) EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
}

TEST(UpdaterSignature, MinisignFormsAndForgeries) {
  MinisignKey key, other;
  const std::string data = "package bytes";
  // Both forms must pass: true signs a digest of the data, false the data itself.
  EXPECT_TRUE(updater::verify_minisign(data, key.sign(data, true), key.public_key_setting()));
  EXPECT_TRUE(updater::verify_minisign(data, key.sign(data, false), key.public_key_setting()));

  struct Case {
    const char* what;
    std::string signed_data;
    std::string checked_data;
    const MinisignKey* signer;
  } cases[] = {
      {"changed data", data, data + "!", &key},
      {"another key", data, data, &other},
  };
  // Each case breaks one thing only, the data or the signer, so a refusal can be traced to it.
  for (const auto& c : cases)
    EXPECT_FALSE(updater::verify_minisign(c.checked_data, c.signer->sign(c.signed_data), key.public_key_setting()))
        << c.what;

  // Success returns the trusted comment itself, which is where the signed version can then be read
  // from.
  EXPECT_EQ(*updater::verify_minisign(data, key.sign(data, true, "timestamp:5\tversion:2.0.0"),
                                      key.public_key_setting()),
            "timestamp:5\tversion:2.0.0");
  // A trusted comment changed after signing breaks the global signature.
  auto file = vessa::core::base64_decode(key.sign(data));
  ASSERT_TRUE(file);
  auto at = file->find("version:1.0.4");
  // Both texts are 13 characters long, so only the comment changes. The signature over the data
  // stays valid, and the refusal must come from the one covering the comment.
  file->replace(at, 13, "version:9.9.9");
  EXPECT_FALSE(updater::verify_minisign(data, vessa::core::base64_encode(*file), key.public_key_setting()));
  EXPECT_FALSE(updater::verify_minisign(data, "not base64 !", key.public_key_setting()));
  EXPECT_FALSE(updater::validate({.feed_url = "http://x", .public_key = "AAAA"}));
}

// Holds one signer, one host and one install folder per test. packages keeps a copy of what the
// host serves, because signatures are made over those bytes.
class UpdaterHost : public ::testing::Test {
 protected:
  updater::Config config() const {
    // The running version is 1.0.3, so feeds above it are offers. The platform name matches the
    // key that feed() writes.
    return {host.feed_url(), key.public_key_setting(), std::chrono::seconds(30), "1.0.3", "linux-x86_64",
            install.path()};
  }
  std::string feed(const std::string& version, const std::string& package, const std::string& extra = "") {
    // The package must have been put() first: looking up an unknown name would add an empty one
    // and sign that. extra is pasted between two fields, so it has to end with a comma.
    return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{"linux-x86_64":{"url":")" + host.base() +
           "/pkg/" + package + R"(","signature":")" + key.sign(packages[package]) + R"("}}})";
  }
  void put(const std::string& name, std::string bytes) {
    packages[name] = bytes;
    host.put_package(name, std::move(bytes));
  }
  MinisignKey key;
  UpdateHost host;
  TempDir install;
  std::map<std::string, std::string> packages;
};

TEST_F(UpdaterHost, CheckOutcomes) {
  put("p.zip", "x");
  struct Case {
    const char* what;
    std::string feed;
    bool offer;
  } cases[] = {
      {"newer", feed("1.0.4", "p.zip", R"("notes":"n","pub_date":"2025-01-02T03:04:05+08:00",)"), true},
      {"equal", feed("1.0.3", "p.zip"), false},
      {"older", feed("0.9.0", "p.zip"), false},
      {"other platforms only", R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       false},
      {"top-level package", R"({"version":"1.1.0","url":"http://127.0.0.1/p","signature":"s"})", true},
  };
  for (const auto& c : cases) {
    host.set_feed(c.feed);
    auto offer = updater::check(config());
    // Having nothing to offer is a success with an empty value, not an error; the cases below that
    // must fail return no result at all. An offer with "s" as its signature passes here, so
    // check() does not verify signatures.
    ASSERT_TRUE(offer) << c.what << ": " << offer.error();
    EXPECT_EQ(offer->has_value(), c.offer) << c.what;
  }
  host.set_feed(feed("1.0.4", "p.zip", R"("notes":"n","pub_date":"2025-01-02T03:04:05+08:00",)"));
  auto offer = updater::check(config());
  // The first test is for an error, the second for an empty offer.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->notes, "n");
  EXPECT_EQ((*offer)->pub_date, "2025-01-02T03:04:05+08:00");

  // In turn: an error status with a valid JSON body, a body that is not JSON, a feed without a
  // version, and a date that cannot be read.
  for (auto [body, status] : {std::pair<std::string, int>{"{}", 500}, {"not json", 200}, {R"({"platforms":{}})", 200},
                              {R"({"version":"1.0.4","pub_date":"yesterday","url":"u","signature":"s"})", 200}}) {
    host.set_feed(body, status);
    EXPECT_FALSE(updater::check(config())) << body;
  }
}

TEST_F(UpdaterHost, InstallsOnlyVerifiedCompletePackages) {
  write_text(install / "vessa-desktop", "old program");
  write_text(install / "share/data.txt", "old data");
  put("good.zip", make_zip({{"vessa-desktop", "new program", 0755}, {"share/data.txt", "new data", 0644}}));
  // The first entry is harmless, so a check made entry by entry while writing would already have
  // replaced the program before reaching the bad path.
  put("unsafe.zip", make_zip({{"vessa-desktop", "evil", 0755}, {"../outside.txt", "evil", 0644}}));
  put("garbage.zip", "this is not a zip archive");
  fs::create_directories(install / "plugins");
  put("over-folder.zip", make_zip({{"vessa-desktop", "new program", 0755}, {"plugins", "a file where a folder is", 0644}}));

  // The version is 1.0.4 because sign() puts that one into its comment by default; another version
  // would be refused for that reason instead.
  auto offer_for = [&](const std::string& package, std::string signature) {
    return updater::Offer{"1.0.4", {}, {}, host.base() + "/pkg/" + package, std::move(signature)};
  };
  MinisignKey stranger;
  struct Case {
    const char* what;
    updater::Offer offer;
  } refused[] = {
      {"signed by another key", offer_for("good.zip", stranger.sign(packages["good.zip"]))},
      {"signature of other bytes", offer_for("good.zip", key.sign("other bytes"))},
      {"path outside the folder", offer_for("unsafe.zip", key.sign(packages["unsafe.zip"]))},
      {"not an archive", offer_for("garbage.zip", key.sign(packages["garbage.zip"]))},
      {"missing package", offer_for("none.zip", key.sign(""))},
      {"a file over a folder", offer_for("over-folder.zip", key.sign(packages["over-folder.zip"]))},
  };
  // The archives with bad contents carry valid signatures, so their refusal comes from the package
  // itself. Both files are compared each time, since a partly installed package could change just
  // one.
  for (const auto& c : refused) {
    EXPECT_FALSE(updater::download_and_install(config(), c.offer, {})) << c.what;
    EXPECT_EQ(read_text(install / "vessa-desktop"), "old program") << c.what;
    EXPECT_EQ(read_text(install / "share/data.txt"), "old data") << c.what;
  }
  // "../outside.txt" would land next to the install folder.
  EXPECT_FALSE(fs::exists(install.path().parent_path() / "outside.txt"));

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  int finished = 0;
  updater::Callbacks callbacks{[&](std::uint64_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
                               [&] { ++finished; }};
  auto installed = updater::download_and_install(config(), offer_for("good.zip", key.sign(packages["good.zip"])), callbacks);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(install / "vessa-desktop"), "new program");
  EXPECT_EQ(read_text(install / "share/data.txt"), "new data");
  // The execute bit comes from the mode 0755 stored in the archive; without it the new program
  // could not be started.
  EXPECT_NE(fs::status(install / "vessa-desktop").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(finished, 1);
  std::uint64_t sum = 0;
  // Each call reports the size of its own piece, not a running sum, so the pieces must add up to
  // the package. The total is known because the host announces the length by default.
  for (auto& [n, total] : chunks) {
    sum += n;
    EXPECT_EQ(total, packages["good.zip"].size());
  }
  EXPECT_EQ(sum, packages["good.zip"].size());
  // Nothing of the staging is left behind.
  for (const auto& entry : fs::directory_iterator(install.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-")) << entry.path();
}

TEST(UpdaterSignature, TheSignedVersionMustBeTheOfferedOne) {
  struct Case {
    const char* comment;
    const char* offered;
    bool accepted;
  } cases[] = {
      {"timestamp:1\tversion:1.0.4", "1.0.4", true},
      {"timestamp:1\tfile:vessamark.zip\tversion:v1.0.4", "1.0.4", true},
      {"version:1.0.4 timestamp:1", "1.0.4", true},
      {"timestamp:1\tversion:1.0.3", "9.9.9", false},
      {"timestamp:1\tfile:vessamark-9.9.9.zip", "9.9.9", false},
      {"timestamp:1\tversion:", "9.9.9", false},
      {"timestamp:1\tversion:9.9.9-beta", "9.9.9", false},
  };
  // The version has to stand in a "version:" field of its own, separated by a tab or space: a file
  // name containing 9.9.9 does not count, nor does an empty field. A leading "v" is accepted, but
  // 9.9.9-beta is not 9.9.9.
  for (const auto& c : cases) EXPECT_EQ(bool(updater::check_signed_version(c.comment, c.offered)), c.accepted) << c.comment;
}

namespace {
// Every file and folder below `root`, with each file's content and mode: what "left as it was" means.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Taken without following links, so a link is described by its own mode.
    const auto perms = std::to_string(static_cast<unsigned>(fs::symlink_status(entry.path()).permissions()));
    out[name] = entry.is_directory() ? "folder " + perms : read_text(entry.path()) + " mode " + perms;
  }
  return out;
}

// A file the kernel refuses to rename or replace, while the flag is set; nothing when this machine
// does not allow setting it (no CAP_LINUX_IMMUTABLE, a file system without the flag).
class Immutable {
 public:
  // The flags are read before they are written, so the others stay as they were. Any failing step
  // leaves set_ false, and the test can then skip.
  explicit Immutable(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    int flags = 0;
    // The flag must be cleared while the descriptor is still open; otherwise neither a later
    // install nor the clean-up of the temporary folder could touch the file.
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// The same ZIP with one entry's name changed into another's, which libzip would never write itself.
std::string renamed(std::string zip, const std::string& from, const std::string& to) {
  // A ZIP stores each name in the entry's own header and again in the central directory, so every
  // occurrence is replaced. Both names must have the same length, or the stored lengths and
  // offsets would no longer fit. The checksums cover only the contents and stay valid.
  for (auto at = zip.find(from); at != std::string::npos; at = zip.find(from, at + to.size())) zip.replace(at, from.size(), to);
  return zip;
}
}  // namespace

// A validly signed package that cannot be installed whole leaves the installed program byte for byte
// as it was, whether the fault shows in the package or only while files are being replaced.
TEST_F(UpdaterHost, APackageThatFailsAnywhereLeavesTheProgramAsItWas) {
  write_text(install / "vessa-desktop", "old program");
  write_text(install / "share/data.txt", "old data");
  write_text(install / "lib", "a file named like a folder");
  // Mode 0700 differs from the 0755 in the packages, so a rollback that restores only the content
  // is noticed.
  fs::permissions(install / "vessa-desktop", fs::perms::owner_all);
  const auto before = tree_of(install.path());
  // Signs for the same version it offers, so these packages get past the version check and fail
  // for their contents.
  auto offer_for = [&](const std::string& package, const std::string& version = "1.0.4") {
    return updater::Offer{version, {}, {}, host.base() + "/pkg/" + package,
                          key.sign(packages[package], true, "timestamp:1\tversion:" + version)};
  };

  // "vessa-desktoX" is a placeholder of equal length; after renaming, the archive holds
  // vessa-desktop twice.
  put("twice.zip", renamed(make_zip({{"vessa-desktop", "new program", 0755}, {"vessa-desktoX", "second copy", 0755}}),
                           "vessa-desktoX", "vessa-desktop"));
  // "tool" would have to be a file and a folder at once.
  put("file-and-folder.zip", make_zip({{"tool", "a file", 0755}, {"tool/inside", "and a folder", 0644}}));
  // The install folder already has a file named lib, so the folder needed for libx.so cannot be
  // made.
  put("under-a-file.zip", make_zip({{"vessa-desktop", "new program", 0755}, {"lib/libx.so", "x", 0644}}));
  // 0120777 is the mode of a symbolic link, not of a regular file.
  put("link.zip", make_zip({{"vessa-desktop", "new program", 0755}, {"share/data.txt", "data", 0120777}}));
  for (const char* name : {"twice.zip", "file-and-folder.zip", "under-a-file.zip", "link.zip"}) {
    auto installed = updater::download_and_install(config(), offer_for(name), {});
    EXPECT_FALSE(installed) << name;
    EXPECT_EQ(tree_of(install.path()), before) << name;
  }

  // A package signed for an older version, offered by the feed as a newer one.
  put("old.zip", make_zip({{"vessa-desktop", "older program", 0755}}));
  updater::Offer replayed = offer_for("old.zip", "1.0.2");
  // Only the offer is changed: the signature stays valid for the bytes and still names 1.0.2, so
  // the version comparison alone can catch this.
  replayed.version = "9.9.9";
  auto refused = updater::download_and_install(config(), replayed, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("1.0.2"), std::string::npos) << refused.error();
  EXPECT_EQ(tree_of(install.path()), before);

  // A replacement that fails halfway: the new folder and the file already moved are taken back.
  put("halfway.zip", make_zip({{"new/folder/plugin.so", "new plugin", 0644},
                               {"vessa-desktop", "new program", 0755},
                               {"share/data.txt", "new data", 0644}}));
  {
    // The package lists the new folder and the program before this file, so work on them may
    // already be done when the replacement here fails.
    Immutable stuck(install / "share/data.txt");
    // Skipping leaves the test at once, so the checks below do not run on such a machine.
    if (!stuck.set()) GTEST_SKIP() << "this machine cannot make a file immutable";
    auto halfway = updater::download_and_install(config(), offer_for("halfway.zip"), {});
    EXPECT_FALSE(halfway);
  }
  EXPECT_EQ(tree_of(install.path()), before);
  // The same package installs once the flag is gone, which shows that the failure came from the
  // stuck file and that the rollback left nothing in the way.
  auto installed = updater::download_and_install(config(), offer_for("halfway.zip"), {});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(install / "new/folder/plugin.so"), "new plugin");
  EXPECT_EQ(read_text(install / "share/data.txt"), "new data");
}
