/*
 * Looks in a JSON feed for a release newer than the running one and replaces the installed files
 * with those of a signed ZIP package. The Offer that check returns is what download_and_install
 * takes, and both begin with validate. The package goes into a staging folder, its signature
 * yields the trusted comment, and that comment must name the offered version before the ZIP is
 * opened. The file list made by inspect then drives check_destination, unpack and Swap in turn,
 * and Swap is the first of them to touch installed files. Version ordering is shared by the feed
 * check and the signature's version check.
 */
#include "platform/updater.hpp"

#include <sodium.h>
#include <sys/utsname.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"

namespace vessa::platform::updater {
namespace fs = std::filesystem;

// Should uname fail, the machine part falls back to x86_64, so the key never comes out as a bare
// "linux-".
std::string current_target() {
  struct utsname name {};
  std::string machine = ::uname(&name) == 0 ? name.machine : "x86_64";
  return "linux-" + machine;
}

// ---- Versions.
namespace {
// A parsed version. An empty `pre` means a full release, which ranks above every pre-release of
// the same three numbers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// An empty string is not a number here, which is how parse_version turns down "1..3".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Keeps empty parts, so "a..b" gives "a", "", "b" and an empty input gives one empty part. The
// callers depend on this to notice doubled or missing separators; the result is never an empty
// vector.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

core::Result<Version> parse_version(std::string_view text) {
  std::string_view s = core::text::trim(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The metadata is cut before the search for a dash, because it may hold dashes itself:
  // "1.0.0+build-7" is the release 1.0.0, not a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);  // build metadata
  std::string_view core_part = s, pre_part;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core_part = s.substr(0, dash);
    pre_part = s.substr(dash + 1);
    // "1.2.3-" must fail here, since further down an empty pre_part stands for a version without
    // any pre-release.
    if (pre_part.empty()) return core::fail("invalid version `" + std::string(text) + "`");
  }
  auto numbers = split(core_part, '.');
  if (numbers.size() != 3) return core::fail("invalid version `" + std::string(text) + "`");
  Version v;
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // Eighteen digits always fit into 64 bits, so the size limit keeps std::stoull from throwing
    // on overflow, and the digit check keeps it from throwing on text.
    if (!all_digits(numbers[i]) || numbers[i].size() > 18) return core::fail("invalid version `" + std::string(text) + "`");
    *slots[i] = std::stoull(numbers[i]);
  }
  if (!pre_part.empty()) {
    v.pre = split(pre_part, '.');
    for (const auto& id : v.pre)
      if (id.empty()) return core::fail("invalid version `" + std::string(text) + "`");
  }
  return v;
}

// Orders two pre-release identifiers and gives -1, 0 or 1.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Digit strings are compared without converting them, so their length has no limit: "2" ranks
    // below "10" because it is shorter, and equal lengths compare digit by digit.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
}  // namespace

core::Result<int> compare_versions(std::string_view left, std::string_view right) {
  auto l = parse_version(left);
  if (!l) return core::fail(l.error());
  auto r = parse_version(right);
  if (!r) return core::fail(r.error());
  auto cmp = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  // A zero from cmp is false and falls through to the next, less significant part; the first
  // difference decides.
  if (int c = cmp(l->major, r->major)) return c;
  if (int c = cmp(l->minor, r->minor)) return c;
  if (int c = cmp(l->patch, r->patch)) return c;
  // With equal numbers, a release outranks a pre-release: "1.2.3" against "1.2.3-beta" gives 1.
  // Two releases are equal, and two pre-releases go on to the identifiers.
  if (l->pre.empty() || r->pre.empty()) return l->pre.empty() == r->pre.empty() ? 0 : (l->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < l->pre.size() && i < r->pre.size(); ++i)
    if (int c = compare_identifiers(l->pre[i], r->pre[i])) return c;
  // All shared identifiers were equal, so the longer list wins: "1.0.0-alpha.1" ranks above
  // "1.0.0-alpha".
  return cmp(l->pre.size(), r->pre.size());
}

// ---- Minisign.
namespace {
// The key id names the key pair and takes no part in the cryptography; `key` is the Ed25519 key
// that libsodium verifies with.
struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

// The second line of a minisign file (the first is its untrusted comment), Base64-decoded.
std::vector<std::string> lines_of(const std::string& text) {
  // Gives back every line in order, for the callers to pick by index. Carriage returns and blank
  // lines at the end are dropped, so a file saved with Windows line endings reads the same.
  std::vector<std::string> lines;
  for (auto& line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Base64 is undone twice: once for the whole key file as configured, once for the key on its
// second line. The inner bytes are "Ed", then 8 bytes of key id, then the 32-byte key, 42 in all.
// The exact size check is what allows the fixed-size copies below.
core::Result<PublicKey> decode_public_key(std::string_view base64) {
  auto file = core::base64_decode(core::text::trim(base64));
  if (!file) return core::fail("invalid updater public key: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return core::fail("invalid updater public key: not a minisign public key");
  auto raw = core::base64_decode(core::text::trim(lines[1]));
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return core::fail("invalid updater public key: not a minisign public key");
  PublicKey key{};
  std::memcpy(key.key_id, raw->data() + 2, 8);
  std::memcpy(key.key, raw->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return key;
}
}  // namespace

// Runs before any request is made, so a bad key is reported without touching the network. Calling
// sodium_init again is harmless: it returns 1 when the library is already set up, and a negative
// value is its failure.
core::Status validate(const Config& config) {
  if (sodium_init() < 0) return core::fail("libsodium could not be initialised");
  if (auto key = decode_public_key(config.public_key); !key) return core::fail(key.error());
  if (config.feed_url.empty()) return core::fail("no update endpoint is configured");
  return {};
}

// Makes two checks with the same key: the signature over the data, then the global signature over
// that signature and the trusted comment. The comment is handed out after both have passed, so
// callers may rely on its text.
core::Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          std::string_view public_key_base64) {
  if (sodium_init() < 0) return core::fail("libsodium could not be initialised");
  auto key = decode_public_key(public_key_base64);
  if (!key) return core::fail(key.error());
  auto file = core::base64_decode(core::text::trim(signature_base64));
  if (!file) return core::fail("invalid update signature: " + file.error());
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The first is not looked at, as nothing signs it.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    return core::fail("invalid update signature: not a minisign signature");
  auto sig = core::base64_decode(core::text::trim(lines[1]));
  auto global = core::base64_decode(core::text::trim(lines[3]));
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return core::fail("invalid update signature: not a minisign signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return core::fail("invalid update signature: unknown algorithm");
  // Comparing the ids gives a clearer error for a signature from a different key. A matching id
  // proves nothing by itself; the verification below does.
  if (std::memcmp(sig->data() + 2, key->key_id, 8) != 0)
    return core::fail("the update signature was made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified;
  // In the "ED" form the signature covers the 64-byte BLAKE2b digest of the data, in the "Ed" form
  // the data itself. The wrong choice makes a good signature fail.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key->key);
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key->key);
  }
  if (verified != 0) return core::fail("the update signature does not verify");
  // The trusted comment is signed together with the signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  // The signed message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix. The text is not trimmed, because a changed byte would break the
  // verification.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key->key) != 0)
    return core::fail("the update signature's trusted comment does not verify");
  return lines[2].substr(kTrusted.size());
}

// ---- The feed.
namespace {
// A missing member and one of another type give the same error; an empty string is accepted.
core::Result<std::string> text_member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return core::fail(std::string("the update feed has no text `") + key + "`");
  return it->get<std::string>();
}
}  // namespace

// An empty optional means there is nothing to install and is not an error. The entry's url and
// signature are read before the versions are compared, so a malformed entry is an error even when
// its version is not newer.
core::Result<std::optional<Offer>> check(const Config& config) {
  if (auto valid = validate(config); !valid) return core::fail(valid.error());
  core::http::Request request;
  request.url = config.feed_url;
  request.timeout = config.timeout;
  request.headers.push_back({"Accept", "application/json"});
  auto response = core::http::send(request);
  if (!response) return core::fail("could not fetch the update feed: " + response.error());
  if (response->status < 200 || response->status >= 300)
    return core::fail("the update feed answered with status " + std::to_string(response->status));
  auto feed = core::json::parse(response->body);
  if (!feed) return core::fail("could not read the update feed: " + feed.error());
  if (!feed->is_object()) return core::fail("could not read the update feed: not a JSON object");

  Offer offer;
  auto version = text_member(*feed, "version");
  if (!version) return core::fail(version.error());
  offer.version = *version;
  // Notes of another type are ignored, while a pub_date string that does not parse fails the whole
  // check.
  if (auto it = feed->find("notes"); it != feed->end() && it->is_string()) offer.notes = it->get<std::string>();
  if (auto it = feed->find("pub_date"); it != feed->end() && it->is_string()) {
    std::string date = it->get<std::string>();
    if (!core::parse_rfc3339(date)) return core::fail("the update feed's pub_date is not an RFC 3339 time: " + date);
    offer.pub_date = std::move(date);
  }
  // Points into `feed`, which must outlive it. If `platforms` exists, it alone decides and a
  // top-level url is not consulted.
  const core::Json* entry = nullptr;
  if (auto platforms = feed->find("platforms"); platforms != feed->end()) {
    if (!platforms->is_object()) return core::fail("could not read the update feed: `platforms` is not an object");
    auto mine = platforms->find(config.target);
    if (mine == platforms->end()) return std::optional<Offer>{};  // no build for this platform
    if (!mine->is_object()) return core::fail("could not read the update feed: bad entry for " + config.target);
    entry = &*mine;
  } else {
    entry = &*feed;
  }
  auto url = text_member(*entry, "url");
  if (!url) return core::fail(url.error());
  auto signature = text_member(*entry, "signature");
  if (!signature) return core::fail(signature.error());
  offer.url = *url;
  offer.signature = *signature;

  auto order = compare_versions(offer.version, config.current_version);
  if (!order) return core::fail(order.error());
  // An equal or older version yields no offer, so the feed cannot move the program back to an
  // earlier release.
  if (*order <= 0) return std::optional<Offer>{};
  return std::optional<Offer>(std::move(offer));
}

// ---- Installation.
namespace {
// A relative path without "..", root or empty parts: the only kind a package may name.
std::optional<fs::path> safe_relative(std::string_view name) {
  // Backslashes are refused along with absolute names, as some archivers use them as separators
  // and split looks for '/' alone.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return std::nullopt;
  fs::path out;
  for (const auto& part : split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be taken for control characters.
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    out /= part;
  }
  return out;
}

// zip_discard closes the archive without writing anything back, which suits an archive opened for
// reading.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

// A package's files all together may not exceed this: a program of ours is a small fraction of it,
// and a larger declared size is a damaged or hostile archive.
constexpr std::uint64_t kMostPackageBytes = 4ULL << 30;

// One file of the package, as its central directory declares it.
struct PackageFile {
  zip_uint64_t index = 0;
  fs::path relative;
  // The name as the archive spells it, used in error messages; paths on disk are built from
  // `relative`.
  std::string name;
  unsigned mode = 0644;
  std::uint64_t size = 0;
};

core::Result<Archive> open_archive(const fs::path& archive_path) {
  int error = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    // zip_open reports failure as a bare code, so an error object is built to get its text. The
    // text is copied into a string before zip_error_fini releases the object that owns it.
    zip_error_t z;
    zip_error_init_with_code(&z, error);
    std::string text = zip_error_strerror(&z);
    zip_error_fini(&z);
    return core::fail("the update package is not a ZIP archive: " + text);
  }
  return archive;
}

// Every entry checked before anything is written: names that stay inside the folder, no links, no
// path named twice, no file where another entry needs a folder, sizes that add up to something a
// program can be.
core::Result<std::vector<PackageFile>> inspect(zip_t* archive) {
  std::vector<PackageFile> files;
  std::set<fs::path> folders;  // every folder the files need
  std::set<fs::path> seen;
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || stat.name == nullptr)
      return core::fail("the update package has an unreadable entry");
    const std::string name(stat.name);
    // The one trailing slash that marks a folder entry is removed first, since safe_relative would
    // refuse the empty part after it.
    auto relative = safe_relative(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
    if (!relative) return core::fail("the update package names an unsafe path: " + name);
    if (name.ends_with('/')) {  // folders are made as their files need them
      // Recorded to catch a file of the same name below. A folder entry with no files under it is
      // not created on disk.
      folders.insert(*relative);
      continue;
    }
    if (!seen.insert(*relative).second) return core::fail("the update package names a file twice: " + name);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
    // Unix archivers keep the file mode in the upper 16 bits: 0100755 there is a regular file with
    // permissions 0755, and a type of 0120000 is a symbolic link. Entries from other systems get
    // 0644.
    const unsigned mode = system == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0644;
    if ((mode & 0170000) == 0120000) return core::fail("the update package holds a link: " + name);
    // The total never passes the limit, so the subtraction cannot wrap, whereas adding first could
    // overflow. With 3 GiB counted, an entry above 1 GiB is refused.
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size > kMostPackageBytes - total)
      return core::fail("the update package is too large to install");
    total += stat.size;
    // Adds each ancestor: "share/icons/a.png" needs "share/icons" and "share".
    for (fs::path up = relative->parent_path(); !up.empty(); up = up.parent_path()) folders.insert(up);
    // Keeping just the 0777 bits drops set-user-id and similar flags, and a mode without any
    // permissions becomes 0644.
    files.push_back({index, *relative, name, (mode & 0777) != 0 ? (mode & 0777) : 0644, stat.size});
  }
  if (files.empty()) return core::fail("the update package holds no files");
  // Has to wait until all entries are read, because "a/b" may come before or after a file called
  // "a".
  for (const auto& file : files)
    if (folders.count(file.relative)) return core::fail("the update package names a file and a folder alike: " + file.name);
  return files;
}

// The install folder must take every file as it stands: no folder where a file goes, no file
// where a folder is needed.
core::Status check_destination(const fs::path& install_folder, const std::vector<PackageFile>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder counts as a link, which a rename
    // can set aside like a file.
    if (fs::is_directory(fs::symlink_status(install_folder / file.relative, ec)))
      return core::fail("the update package would replace a folder: " + file.name);
    for (fs::path up = file.relative.parent_path(); !up.empty(); up = up.parent_path()) {
      // Here links are followed: a parent that is a link to a folder will do. A missing parent is
      // fine too, as Swap creates it.
      const auto status = fs::status(install_folder / up, ec);
      if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::directory)
        return core::fail("the update package needs a folder where a file is: " + core::text::path_text(up));
    }
  }
  return {};
}

// Writes each file below `into`, holding it to the size its entry declared.
core::Status unpack(zip_t* archive, const std::vector<PackageFile>& files, const fs::path& into) {
  // Each file is held in memory whole before it is written; the buffer is shared so that its
  // capacity is reused.
  std::string data;
  char buffer[1 << 16];
  for (const auto& file : files) {
    zip_file_t* entry = zip_fopen_index(archive, file.index, 0);
    if (entry == nullptr) return core::fail("the update package has an unreadable entry: " + file.name);
    data.clear();
    zip_int64_t n;
    // Reading stops once the data exceeds the declared size, so an entry that inflates to more
    // than it claimed costs at most one extra 64 KiB buffer and then fails the size check.
    while ((n = zip_fread(entry, buffer, sizeof buffer)) > 0 && data.size() <= file.size)
      data.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(entry);
    if (n < 0 || data.size() != file.size)
      return core::fail("the update package has an unreadable entry: " + file.name);
    const fs::path target = into / file.relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
    if (auto written = core::files::write_file_atomic(target, data, static_cast<fs::perms>(file.mode)); !written)
      return core::fail(written.error());
  }
  return {};
}

// Moves the staged files over the installed ones. Each old file steps aside into the staging
// folder first; should any step fail, every file already moved goes back and every folder made
// for the new files is removed again, so the installed program is left as it was.
class Swap {
 public:
  // Expects the new files under staging/"files", as unpack leaves them. One object serves one run,
  // because done_ and made_ are not cleared.
  Swap(fs::path install_folder, fs::path staging) : install_(std::move(install_folder)), staging_(std::move(staging)) {}

  core::Status run(const std::vector<PackageFile>& files) {
    for (const auto& file : files)
      if (auto moved = move_in(file.relative); !moved) {
        roll_back();
        return moved;
      }
    return {};
  }

 private:
  core::Status make_folders(const fs::path& relative) {
    // Collected from the deepest folder up and created in reverse, since create_directory needs an
    // existing parent. For "share/icons/a.png" with neither folder present, "share" is made first,
    // then "share/icons".
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path())
      if (fs::symlink_status(install_ / up, ec).type() == fs::file_type::not_found) missing.push_back(up);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(install_ / *it, ec) && ec) return core::fail(core::files::os_error_text(ec.value()));
      // Noted one at a time, so that a failure halfway still lets roll_back remove the folders
      // already made.
      made_.push_back(*it);
    }
    return {};
  }

  core::Status move_in(const fs::path& relative) {
    if (auto made = make_folders(relative); !made) return made;
    std::error_code ec;
    const fs::path target = install_ / relative;
    const fs::path aside = staging_ / "old" / relative;
    fs::create_directories(aside.parent_path(), ec);
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
    // Links are not followed, so an installed link is itself set aside, even when it points
    // nowhere.
    const bool had_old = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    if (had_old) {
      fs::rename(target, aside, ec);
      if (ec) return core::fail(core::files::os_error_text(ec.value()));
    }
    // Must stand between the two renames. The old file is already away, so if the next rename
    // fails, roll_back has to know about it to bring it back.
    done_.emplace_back(relative, had_old);
    fs::rename(staging_ / "files" / relative, target, ec);
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
    return {};
  }

  // Works backwards and ignores errors, so that one step that fails does not keep the others from
  // being undone. Files go before folders, because fs::remove does not delete a folder that still
  // has contents.
  void roll_back() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      std::error_code ignored;
      const fs::path target = install_ / it->first;
      if (it->second)
        fs::rename(staging_ / "old" / it->first, target, ignored);
      else
        fs::remove(target, ignored);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ignored;
      fs::remove(install_ / *it, ignored);  // empty again once its new files are gone
    }
  }

  const fs::path install_, staging_;
  std::vector<std::pair<fs::path, bool>> done_;  // relative path, whether an old file was set aside
  std::vector<fs::path> made_;                   // folders made for new files, parents first
};

// The version a signature's trusted comment names ("version:1.0.4" among its fields), if any.
std::optional<std::string> signed_version(std::string_view comment) {
  // Walks the fields between tabs and spaces and takes the first match:
  // "timestamp:1\tversion:1.0.4" gives "1.0.4". Empty fields between doubled separators are passed
  // over.
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(start, end - start);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    start = end + 1;
  }
  return std::nullopt;
}
}  // namespace

core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  auto named = signed_version(trusted_comment);
  if (!named) return core::fail("the update signature does not name the version it was made for");
  // The versions are compared by rank, not as text, so "v1.0.4" matches "1.0.4". A version that
  // cannot be parsed counts as a mismatch.
  auto order = compare_versions(*named, offered_version);
  if (!order || *order != 0)
    return core::fail("the update signature was made for version " + *named + ", not " + std::string(offered_version));
  return {};
}

core::Status download_and_install(const Config& config, const Offer& offer, const Callbacks& callbacks) {
  if (auto valid = validate(config); !valid) return core::fail(valid.error());
  const std::string scheme = core::text::ascii_lower(offer.url.substr(0, offer.url.find(':')));
  if (scheme != "http" && scheme != "https") return core::fail("the update package address is not http or https");
  std::error_code ec;
  fs::create_directories(config.install_folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // The staging folder sits beside the program's files, on the same file system, so the final moves
  // are renames.
  const fs::path staging = config.install_folder / (".update-" + core::new_ulid());
  fs::create_directories(staging / "files", ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // Removes the staging folder on every return path. It is declared before the archive, so the
  // archive is closed before its file is deleted.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  core::http::Request request;
  request.url = offer.url;
  request.timeout = config.timeout;
  std::uint64_t seen = 0;
  const fs::path package = staging / "package.zip";
  auto status = core::http::download_to_file(request, package, [&](std::uint64_t received, std::uint64_t total) {
    // `received` is a running total and the callback wants increments: 1000 followed by 1500
    // reports chunks of 1000 and 500. A total of 0 is passed on as unknown.
    const std::uint64_t chunk = received - seen;
    seen = received;
    if (callbacks.on_chunk)
      callbacks.on_chunk(chunk, total == 0 ? std::nullopt : std::optional<std::uint64_t>(total));
  });
  if (!status) return core::fail("could not download the update: " + status.error());
  if (*status < 200 || *status >= 300)
    return core::fail("could not download the update: status " + std::to_string(*status));
  if (callbacks.on_finish) callbacks.on_finish();

  auto bytes = core::files::read_file(package);
  if (!bytes) return core::fail(bytes.error());
  auto comment = verify_minisign(*bytes, offer.signature, config.public_key);
  if (!comment) return core::fail(comment.error());
  // A signature holds for the version it names only, so an older package cannot pass for a newer one.
  if (auto bound = check_signed_version(*comment, offer.version); !bound) return bound;

  // The ZIP is parsed after the signature and version checks. inspect and check_destination write
  // nothing and unpack writes into staging, so a failure up to here leaves the installed files
  // alone.
  auto archive = open_archive(package);
  if (!archive) return core::fail(archive.error());
  auto files = inspect(archive->get());
  if (!files) return core::fail(files.error());
  if (auto fits = check_destination(config.install_folder, *files); !fits) return fits;
  if (auto unpacked = unpack(archive->get(), *files, staging / "files"); !unpacked) return unpacked;
  // The run, with any rollback out of staging/"old", is over before `cleanup` deletes the staging
  // folder. After a success that deletion also disposes of the replaced files.
  return Swap(config.install_folder, staging).run(*files);
}

}  // namespace vessa::platform::updater
