/*
 * Keeps each paper as a folder of files named by a cleaned key and reads its meta back. paper_key
 * reduces the caller's key to a folder name, paper_dir places that name under root(), and load,
 * save_meta and remove start from the folder it gives. File content goes through write_file, which
 * fills a neighbour and renames it over the target. write_outputs instead takes its folder from
 * the caller, so a paper can be written away from its final place.
 */
#include "paper_engine/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <unicode/uchar.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::store {
namespace fs = std::filesystem;
namespace cj = core::json;
namespace {

// Maps JSON names to members for PaperMeta::from_json. The names must match those to_json writes,
// or a saved meta would not read back.
const cj::Shape<PaperMeta>& meta_shape() {
  using M = PaperMeta;
  static const cj::Shape<M> s{
      "PaperMeta",
      {cj::opt_text_field<M>("title", &M::title),
       cj::Field<M>{"pages",
                    [](M& m, const cj::Node& n) -> core::Status {
                      auto v = cj::as_u32(n);
                      if (!v) return core::fail(v.error());
                      m.pages = *v;
                      return {};
                    },
                    {}},
       cj::text_field<M>("language", &M::language), cj::text_field<M>("engine", &M::engine),
       cj::text_list_field<M>("warnings", &M::warnings), cj::opt_text_field<M>("source", &M::source),
       cj::opt_text_field<M>("bilingualLang", &M::bilingual_lang)}};
  return s;
}

std::string error_text(const std::error_code& ec) { return core::files::os_error_text(ec.value()); }

// write may take fewer bytes than offered, so `done` marks where the next call resumes: of 10
// bytes with 4 taken, the second call offers the 6 from offset 4. A call interrupted by a signal
// is retried, and empty input succeeds without a call.
core::Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::files::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

fs::path compute_root() {
  if (auto dir = desktop_shell::app_root_dir()) return *dir / "paper-engine";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "vessamark" / "paper-engine";
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

const fs::path& root() {
  static const fs::path value = compute_root();
  return value;
}

// White space is dropped and any other character outside ASCII letters, digits and '-' becomes
// '_', so "10.1000/ab c" gives "10_1000_abc". No '.' or '/' survives, which keeps the result a
// single folder name. A cleaned key comes through unchanged, and list_stored_papers relies on
// that.
core::Result<std::string> paper_key(std::string_view key) {
  std::string out;
  for (char32_t c : text::code_points(key)) {
    // Only one-byte characters are appended, so this size is also a character count and the limit
    // cannot split a character.
    if (out.size() >= 120) break;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) continue;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  if (out.empty()) return core::fail("论文标识不能为空");
  return out;
}

core::Result<fs::path> paper_dir(std::string_view key) {
  auto k = paper_key(key);
  if (!k) return core::fail(k.error());
  return root() / "papers" / *k;
}

core::Status write_file(const fs::path& path, std::string_view bytes, bool owner_only) {
  // Only the file-system root and the empty path lack a parent; a bare file name lives in the
  // current folder.
  if (!path.has_filename()) return core::fail(path.string() + " 没有上级目录");
  fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return core::fail(error_text(ec));

  fs::path tmp = path;
  // The extension is replaced, not added: meta.json is staged as meta.tmp. Staying in the same
  // folder matters because rename cannot cross file systems.
  tmp.replace_extension("tmp");
  const mode_t mode = owner_only ? 0600 : 0666;
  core::files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return core::fail(tmp.string() + ": " + core::files::os_error_text(errno));
  // A leftover temporary file keeps its old mode; a secret must never sit in a wider one.
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) return core::fail(tmp.string() + ": " + core::files::os_error_text(errno));
  auto written = write_all(fd.get(), bytes);
  // The write counts only once the close succeeded too.
  if (auto closed = fd.close(); !closed && written) written = std::move(closed);
  if (!written) return core::fail(tmp.string() + ": " + written.error());

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(path.c_str());
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return core::fail(path.string() + ": " + core::files::os_error_text(errno));
    }
  }
  return {};
}

std::string PaperMeta::to_json() const {
  // All seven keys always, in this order; an absent value is null.
  core::OrderedJson o = core::OrderedJson::object();
  o["title"] = core::json::or_null(title);
  o["pages"] = pages;
  o["language"] = language;
  o["engine"] = engine;
  o["warnings"] = warnings;
  o["source"] = core::json::or_null(source);
  o["bilingualLang"] = core::json::or_null(bilingual_lang);
  return cj::write_compact(o);
}

core::Result<PaperMeta> PaperMeta::from_json(std::string_view bytes) { return cj::read_record_text(bytes, meta_shape()); }

core::Status write_json(const fs::path& path, const PaperMeta& meta) { return write_file(path, meta.to_json()); }

// Stops at the first failure and leaves what was already written. In a new folder load sees no
// paper until meta.json exists, and that is written after the assets, the reader file and the
// structure files. Without docling_json, a docling.json already in the folder stays as it is.
core::Status write_outputs(const fs::path& out_dir, const PaperContract& contract, const PaperMeta& meta,
                           const std::optional<std::string>& docling_json) {
  std::error_code ec;
  fs::create_directories(out_dir / "assets", ec);
  if (ec) return core::fail(error_text(ec));
  for (const auto& asset : contract.assets) {
    if (auto s = write_file(out_dir / "assets" / asset.name, asset.bytes); !s) return s;
  }
  if (auto s = write_file(out_dir / "source.html", contract.html); !s) return s;
  if (auto s = write_file(out_dir / "structure.json", structure_json(contract.structure)); !s) return s;
  if (auto s = write_file(out_dir / "blocks.json", blocks_json(contract.blocks)); !s) return s;
  if (auto s = write_json(out_dir / "meta.json", meta); !s) return s;
  if (docling_json) {
    if (auto s = write_file(out_dir / "docling.json", *docling_json); !s) return s;
  }
  return {};
}

// Has three outcomes: an error for a bad key or an unreadable meta, a success holding nothing when
// source.html or meta.json is absent, and otherwise the paper. Callers must test the result first
// and the optional inside it second.
core::Result<std::optional<ParsedPaper>> load(std::string_view key) {
  auto dir = paper_dir(key);
  if (!dir) return core::fail(dir.error());
  if (!is_regular(*dir / "source.html") || !is_regular(*dir / "meta.json")) return std::optional<ParsedPaper>{};
  auto bytes = core::files::read_file(*dir / "meta.json");
  if (!bytes) return core::fail(bytes.error());
  auto meta = PaperMeta::from_json(*bytes);
  if (!meta) return core::fail("产物说明读不出来：" + meta.error());
  return std::optional<ParsedPaper>{ParsedPaper{std::string(key), std::move(*meta)}};
}

core::Status save_meta(std::string_view key, const PaperMeta& meta) {
  auto dir = paper_dir(key);
  if (!dir) return core::fail(dir.error());
  return write_json(*dir / "meta.json", meta);
}

// Removing a paper that is not there succeeds. paper_dir refuses a key that cleans to nothing, so
// remove_all cannot be handed the whole "papers" folder.
core::Status remove(std::string_view key) {
  auto dir = paper_dir(key);
  if (!dir) return core::fail(dir.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(error_text(ec));
  return {};
}

// Only what follows the last full stop counts, in either letter case: "fig.PNG" is image/png,
// while "a.tar.gz" gets the generic binary type, as does a name without a full stop.
std::string content_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "pdf") return "application/pdf";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vessa::paper_engine::store
