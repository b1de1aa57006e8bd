// Model hub download: the listing of one repository, the model file with its external data and one
// tokenizer, written under the per-user data folder and then scanned.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "desktop_shell/base/model_assets_paths.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace text = core::text;

// Downloads the chosen files of one model repository into a local folder and reports what a scan
// of that folder finds. A trimmed repository ID becomes a folder slug and a listing address; the
// listed names are filtered and ranked, and the chosen model, its sidecars and one tokenizer are
// fetched one after another. Requests go through libcurl, and the curl program gets a second try
// when no answer arrived. The first failure ends the run, leaving files already written in place.
// Candidates and selected paths in the result come from the scan, not from the listing.
std::string model_hub_base_url() {
  const char* value = std::getenv("VESSA_MODEL_HUB_BASE_URL");
  if (value != nullptr && !text::is_blank(value)) return std::string(text::trim(value));
  return std::string(kModelHubBaseUrl);
}

core::OrderedJson to_json(const DesktopOrtRepositoryDownloadResult& value) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto list = [](const std::vector<std::string>& values) {
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& v : values) out.push_back(v);
    return out;
  };
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = value.ok;
  out["compatibility"] = value.compatibility;
  out["repoId"] = value.repo_id;
  out["rootPath"] = value.root_path;
  out["downloadedFiles"] = list(value.downloaded_files);
  out["modelCandidates"] = list(value.model_candidates);
  out["tokenizerCandidates"] = list(value.tokenizer_candidates);
  out["selectedModelPath"] = core::json::or_null(value.selected_model_path);
  out["selectedTokenizerPath"] = core::json::or_null(value.selected_tokenizer_path);
  out["message"] = value.message;
  return out;
}

// Turns an ID into a single folder name: ASCII letters, digits, "-", "_" and "." stay, and any
// other character becomes "-", the slash included. "org/model v2" gives "org-model-v2". The result
// can still be empty, "." or "..", which the caller has to reject.
std::string sanitize_repository_slug(std::string_view trimmed_repo_id) {
  std::string mapped;
  // Byte-wise: every byte of a non-ASCII character is outside the kept set, but one character must
  // become one "-", so continuation bytes are skipped.
  for (std::size_t i = 0; i < trimmed_repo_id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(trimmed_repo_id[i]);
    if ((c & 0xC0) == 0x80) continue;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
    mapped.push_back(keep ? static_cast<char>(c) : '-');
  }
  // Dashes at both ends go, whether typed or mapped. An ID such as "//" maps to dashes alone and
  // ends here as an empty slug.
  std::size_t start = mapped.find_first_not_of('-');
  if (start == std::string::npos) return "";
  std::size_t end = mapped.find_last_not_of('-');
  mapped = mapped.substr(start, end - start + 1);
  std::string out;
  // One pass from left to right that takes dashes in pairs and does not look at its own output
  // again: "a--b" becomes "a-b", while "a---b" becomes "a--b". Changing this would move existing
  // repositories to other folder names.
  for (std::size_t i = 0; i < mapped.size();) {
    if (mapped.compare(i, 2, "--") == 0) {
      out.push_back('-');
      i += 2;
    } else {
      out.push_back(mapped[i]);
      ++i;
    }
  }
  return out;
}

namespace {
// Prefix and path joined give the address up to its path. A query or fragment in the base is not
// carried over.
struct BaseUrl {
  std::string prefix;    // scheme://authority
  std::string path;      // starts with "/"
  bool special = false;  // http, https and the other schemes where a backslash acts as "/"
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The parts of the base address that matter here; errors read like the URL standard's parser.
core::Result<std::optional<BaseUrl>> parse_base(std::string_view base) {
  auto colon = base.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::all_of(base.begin(), base.begin() + colon, is_scheme_char) ||
      !std::isalpha(static_cast<unsigned char>(base[0]))) {
    return core::fail("relative URL without a base");
  }
  std::string_view rest = base.substr(colon + 1);
  // An empty optional is not an error at this point: it lets build_url report the case with the
  // text of its own caller.
  if (rest.substr(0, 2) != "//") return std::optional<BaseUrl>{};  // cannot take path segments
  std::string_view after = rest.substr(2);
  auto path_start = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, path_start);
  if (authority.empty() || authority.find_first_of(" <>\\^|\"") != std::string_view::npos) {
    return core::fail(authority.empty() ? "empty host" : "invalid domain character");
  }
  BaseUrl url;
  url.prefix = std::string(base.substr(0, colon + 3)) + std::string(authority);
  // Lower case serves the comparison alone; the prefix keeps the scheme as written.
  const std::string scheme = text::to_lower(base.substr(0, colon));
  for (const char* name : {"http", "https", "ws", "wss", "ftp", "file"}) url.special = url.special || scheme == name;
  url.path = "/";
  // A base that ends after the host, or goes on with "?" or "#", keeps the path "/".
  if (path_start != std::string_view::npos && after[path_start] == '/') {
    std::string_view path = after.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    url.path = std::string(path);
  }
  return std::optional<BaseUrl>(url);
}

// Expects one segment, already split, so a slash inside it is data and gets escaped. The percent
// sign is escaped too: a file really named "a%20b" goes out as "a%2520b" and is decoded back to
// its own name. Non-ASCII text is escaped byte by byte.
std::string encode_segment(std::string_view segment, bool special) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // A server would read an unescaped backslash in an http(s) path as "/".
    bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                  c == '{' || c == '}' || c == '/' || c == '%' || (special && c == '\\');
    if (escape) {
      out.push_back('%');
      // High half first, then low: a space, 0x20, becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Pieces between "/", leaving out empty and white-space-only pieces; each kept unchanged.
std::vector<std::string> segments_of(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= gives the piece after a trailing slash its turn, and start then passes the size,
  // which ends the loop. "a//b/" yields "a" and "b".
  while (start <= value.size()) {
    auto end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    if (!text::is_blank(piece)) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

core::Result<std::string> build_url(std::string_view base_url, const std::vector<std::string>& segments,
                                    const char* cannot_text) {
  auto base = parse_base(base_url);
  if (!base) return core::fail(base.error());
  if (!*base) return core::fail(cannot_text);
  std::string path = (*base)->path;
  for (const auto& piece : segments) {
    // URL parsers drop tabs and line breaks, so ".\n." is a ".." segment too.
    std::string segment;
    for (char c : piece) {
      if (c != '\t' && c != '\n' && c != '\r') segment.push_back(c);
    }
    // "." and ".." would move out of the repository's path.
    if (segment == "." || segment == "..") continue;
    // The lone "/" of a base without a path already separates the first segment; another one would
    // give "//api".
    if (path != "/") path.push_back('/');
    path += encode_segment(segment, (*base)->special);
  }
  return (*base)->prefix + path;
}
}  // namespace

// The ID is split at its slashes first, because a slash inside one segment would be sent as "%2F".
// "org/name" ends up as "/api/models/org/name" under the base.
core::Result<std::string> build_huggingface_api_url(std::string_view base_url, std::string_view repo_id) {
  std::vector<std::string> segments{"api", "models"};
  for (auto& s : segments_of(repo_id)) segments.push_back(std::move(s));
  return build_url(base_url, segments, "无法生成 Hugging Face API 路径");
}

// File names are split in the same way, so subfolders survive: "onnx/m.onnx" of "org/name" becomes
// "/org/name/resolve/main/onnx/m.onnx". The revision is fixed to "main".
core::Result<std::string> build_huggingface_resolve_url(std::string_view base_url, std::string_view repo_id,
                                                        std::string_view file_path) {
  std::vector<std::string> segments = segments_of(repo_id);
  segments.emplace_back("resolve");
  segments.emplace_back("main");
  for (auto& s : segments_of(file_path)) segments.push_back(std::move(s));
  return build_url(base_url, segments, "无法生成 Hugging Face 下载路径");
}

// Strict about shape: one malformed entry fails the whole listing and no partial list is returned.
// The order of the entries is kept, and rank_names later relies on it for ties.
core::Result<std::vector<HuggingFaceModelSibling>> parse_huggingface_listing(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) return core::fail(parsed.error());
  const core::Json& root = *parsed;
  if (!root.is_object()) {
    return core::fail(core::json::invalid_type(core::json::describe(root), "struct HuggingFaceModelApiResponse"));
  }
  std::vector<HuggingFaceModelSibling> out;
  auto it = root.find("siblings");
  // A missing "siblings" member means an empty listing, whereas one that is present but null fails
  // the array test below.
  if (it == root.end()) return out;
  if (!it->is_array()) return core::fail(core::json::invalid_type(core::json::describe(*it), "a sequence"));
  for (const auto& entry : *it) {
    if (!entry.is_object()) {
      return core::fail(core::json::invalid_type(core::json::describe(entry), "struct HuggingFaceModelSibling"));
    }
    auto name = entry.find("rfilename");
    if (name == entry.end()) return core::fail(core::json::missing_field("rfilename"));
    if (!name->is_string()) return core::fail(core::json::invalid_type(core::json::describe(*name), "a string"));
    out.push_back({name->get<std::string>()});
  }
  return out;
}

namespace {
// The split at 500 relies on fetch calling this for 400 to 599 only.
std::string status_error_text(long status, const std::string& url) {
  std::string kind = status < 500 ? "client" : "server";
  std::string code = core::http::status_text(status);
  return "HTTP status " + kind + " error (" + code + ") for url (" + url + ")";
}

struct Fetched {
  std::string body;
  // Lets the listing step check the encoding of bytes that came from the curl program.
  bool from_curl = false;
};

// The hub client: 45 s for the answer's head (connecting included), then 45 s for its body. Whether
// the answer's head arrived decides between the curl fallback (request never answered) and a plain
// error. Interim heads and redirects that are followed are not the answer: when the redirect's
// target cannot be reached, the request went unanswered.
struct HubTransfer {
  using Clock = std::chrono::steady_clock;
  // The wait for the head counts from the construction of this object, so it has to be created
  // right before the transfer. A steady clock is unaffected by changes of the system time.
  Clock::time_point started = Clock::now();
  // Empty until the final answer's head is complete. on_hub_progress takes its starting point from
  // it, and hub_get the kind of failure.
  std::optional<Clock::time_point> head_at;
  long head_status = 0;   // of the head being read
  bool head_location = false;
  bool timed_out = false;
  std::string body;
};

constexpr auto kHubLimit = std::chrono::seconds(45);

// libcurl hands over one header line per call, for interim and redirect responses as well. The
// data has no terminating zero, hence the view with a length. Returning any other count than the
// one received would abort the transfer.
size_t on_hub_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HubTransfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8 and the next three characters give 200. The copy
    // gives atol a terminated string.
    transfer->head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    // Each status line starts a new head, so a Location from an earlier redirect must not count
    // for the next response.
    transfer->head_location = false;
  } else if (line.size() > 9 && text::to_lower(line.substr(0, 9)) == "location:") {
    transfer->head_location = true;
  } else if (line == "\r\n" || line == "\n") {
    const long status = transfer->head_status;
    const bool followed = transfer->head_location &&
                          (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    // The blank line closes a head. A 100 or a 302 with Location leaves head_at empty, while a
    // 200, a 404 or a 302 without Location sets it.
    if (status >= 200 && !followed && !transfer->head_at) transfer->head_at = HubTransfer::Clock::now();
  }
  return size * count;
}

// The body arrives in pieces and is gathered in memory, so a model file needs its full size there
// before anything is written to disk.
size_t on_hub_body(char* data, size_t size, size_t count, void* user) {
  static_cast<HubTransfer*>(user)->body.append(data, size * count);
  return size * count;
}

// libcurl calls this regularly even when no bytes move, so a stalled transfer is noticed too. The
// limit covers the total time of a phase, not idle time: a body still flowing 45 s after its head
// is cut off. A non-zero return aborts, and timed_out records that the abort came from here.
int on_hub_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<HubTransfer*>(user);
  auto now = HubTransfer::Clock::now();
  auto since = transfer->head_at ? *transfer->head_at : transfer->started;
  if (now - since > kHubLimit) {
    transfer->timed_out = true;
    return 1;
  }
  return 0;
}

// Holds whatever status the final response had, since hub_get does not treat 404 or 500 as a
// failure.
struct HubAnswer {
  long status = 0;
  std::string body;
};
struct HubFailure {
  std::string text;
  bool answered = false;  // a head arrived before the failure
};

std::expected<HubAnswer, HubFailure> hub_get(const std::string& url) {
  // Global setup has to be finished before handles are used; call_once makes simultaneous first
  // callers wait for it.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The deleter releases the handle on every return path below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(HubFailure{"failed to build the HTTP client", false});
  CURL* curl = handle.get();
  HubTransfer transfer;
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string agent(kModelHubUserAgent);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this limit a redirect could lead to a scheme other than http or https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // A longer chain fails with no final head recorded, so fetch handles it like an unanswered
  // request.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHubLimit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_hub_header);
  // libcurl keeps bare pointers to transfer and error_text, so both must outlive the perform call.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_hub_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this line on_hub_progress would not run and neither
  // 45 s limit would be enforced.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_hub_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The flag is tested first because libcurl would describe that abort merely as one made by a
    // callback. Its detailed text comes next, and the generic text for the code is the last
    // resort.
    std::string detail = transfer.timed_out ? std::string("operation timed out")
                         : error_text[0]    ? std::string(error_text)
                                            : std::string(curl_easy_strerror(code));
    if (transfer.head_at) return std::unexpected(HubFailure{"error decoding response body: " + detail, true});
    return std::unexpected(HubFailure{"error sending request for url (" + url + "): " + detail, false});
  }
  HubAnswer answer;
  // After redirects this is the status of the last response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

core::Result<Fetched> fetch(const std::string& url) {
  auto response = hub_get(url);
  if (!response) {
    // Only a request that was never answered goes to curl; a failed body is the client's error.
    if (response.error().answered) return core::fail(response.error().text);
    const std::string& client_error = response.error().text;
    // -f turns an HTTP error into a non-zero exit, so an error page is not taken for the file, and
    // -L follows redirects. The last two options drop the progress meter but keep the error text
    // that is read below.
    auto curl = core::process::run({"curl", "-fL", "--silent", "--show-error", url});
    if (!curl) return core::fail(client_error + "; curl fallback failed: " + curl.error());
    if (curl->exit_code == 0) return Fetched{std::move(curl->out), true};
    std::string err(text::trim(text::lossy_utf8(curl->err)));
    if (!err.empty()) return core::fail(client_error + "; curl fallback failed: " + err);
    return core::fail(client_error + "; curl fallback returned non-zero exit status");
  }
  // An HTTP error is an answer, so a 404 ends here without a try through curl.
  if (response->status >= 400 && response->status <= 599) return core::fail(status_error_text(response->status, url));
  return Fetched{std::move(response->body), false};
}
}  // namespace

// Drops the from_curl mark; a caller that needs it has to use fetch.
core::Result<std::string> fetch_model_hub(const std::string& url) {
  auto fetched = fetch(url);
  if (!fetched) return core::fail(fetched.error());
  return std::move(fetched->body);
}

// The target is not touched until the whole body has arrived, so a failed request leaves an
// earlier file as it was. Folders are created first and may remain after a failure. A bare file
// name has an empty parent and skips that step.
core::Status download_file_to_path(const std::string& url, const fs::path& target) {
  if (auto parent = path_parent(target); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return core::fail(core::files::os_error_text(ec.value()));
  }
  auto body = fetch_model_hub(url);
  if (!body) return core::fail(body.error());
  return core::files::write_file_atomic(target, *body);
}

namespace {
// Only relative names inside the repository are used: no root, no ".." component.
bool is_inside_repository(const std::string& name) {
  fs::path p(name);
  if (p.has_root_path() || name.empty()) return false;
  for (const auto& part : p) {
    // Whole components are compared: "a..b" is accepted, while "a/../b.onnx" is refused even
    // though it would resolve inside.
    if (part == "..") return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a short name.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Sorts the names by falling score, computing each score once. The sort is stable, so names with
// equal scores stay in listing order and the earlier one wins.
template <class Score>
void rank_names(std::vector<std::string>& names, Score score) {
  std::vector<std::pair<std::int32_t, std::string>> scored;
  for (auto& name : names) scored.emplace_back(score(name), std::move(name));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  names.clear();
  for (auto& [s, name] : scored) names.push_back(std::move(name));
}

std::string download_message(const std::string& compatibility) {
  if (compatibility == "ready") return "目录下载完成，已挑出一组可直接导入的模型与 tokenizer。";
  if (compatibility == "unsupported") return "目录下载完成，但当前模型输入签名暂不兼容桌面 ORT lane。";
  if (compatibility == "needs-tokenizer") return "目录下载完成，但当前仓库缺少可直接使用的 tokenizer.json。";
  // Any other compatibility word, a newly added one included, gets this text.
  return "下载完成，但当前目录里还没有可直接导入的 ORT 资产。";
}
}  // namespace

// A blank ID is reported as a normal result with compatibility "empty" and the ID as typed; later
// failures are returned as errors. Nothing is requested or written before the slug has been
// accepted.
core::Result<DesktopOrtRepositoryDownloadResult> desktop_download_ort_repository(std::string_view repo_id_arg) {
  DesktopOrtRepositoryDownloadResult result;
  const std::string repo_id(text::trim(repo_id_arg));
  if (repo_id.empty()) {
    result.compatibility = "empty";
    result.repo_id = std::string(repo_id_arg);
    result.message = "先输入一个 Hugging Face 仓库 ID。";
    return result;
  }
  // An id whose slug is empty, "." or ".." would put the files outside their repository folder.
  const std::string slug = sanitize_repository_slug(repo_id);
  if (slug.empty() || slug == "." || slug == "..") {
    return core::fail("无法根据仓库 ID 生成本地目录：" + repo_id);
  }
  // Read once, so the listing and all files of a run come from the same base.
  const std::string base = model_hub_base_url();
  auto listing_url = build_huggingface_api_url(base, repo_id);
  if (!listing_url) return core::fail(listing_url.error());
  auto listing = fetch(*listing_url);
  if (!listing) return core::fail(listing.error());
  if (listing->from_curl && !text::is_valid_utf8(listing->body)) {
    return core::fail("invalid utf-8 sequence in the model listing");
  }
  auto siblings = parse_huggingface_listing(listing->body);
  if (!siblings) return core::fail(siblings.error());
  std::vector<HuggingFaceModelSibling> kept;
  for (auto& sibling : *siblings) {
    // Names outside the repository are skipped without an error. Filtering here covers both the
    // ranking and the sidecar search, which work from kept.
    if (is_inside_repository(sibling.rfilename)) kept.push_back(std::move(sibling));
  }

  std::vector<std::string> models, tokenizers;
  for (const auto& sibling : kept) {
    // Lower case is for matching only: "Model.ONNX" counts as a model, but its listed spelling is
    // kept for the request and the file name.
    std::string lower = text::to_lower(sibling.rfilename);
    if (ends_with(lower, ".onnx")) models.push_back(sibling.rfilename);
    if (ends_with(lower, "tokenizer.json") || ends_with(lower, "tokenizer_config.json")) {
      tokenizers.push_back(sibling.rfilename);
    }
  }
  rank_names(models, [](const std::string& n) { return score_ort_model_candidate(fs::path(n)); });
  std::optional<std::string> model;
  if (!models.empty()) model = models.front();
  std::optional<fs::path> model_path = model ? std::optional<fs::path>(fs::path(*model)) : std::nullopt;
  // The model must be chosen before this, because its path is an input to the tokenizer scores.
  rank_names(tokenizers, [&](const std::string& n) { return score_ort_tokenizer_candidate(fs::path(n), model_path); });
  std::optional<std::string> tokenizer;
  // Takes the best-ranked name that passes the compatibility test. If none passes, the download
  // goes on without a tokenizer.
  for (const auto& name : tokenizers) {
    if (is_runtime_compatible_tokenizer(fs::path(name))) {
      tokenizer = name;
      break;
    }
  }

  auto root = app_root_dir();
  if (!root) return core::fail(root.error());
  const fs::path destination = *root / "models" / "huggingface" / slug;
  std::error_code ec;
  // Reached only after a valid listing, so a mistyped ID does not leave a repository folder
  // behind.
  fs::create_directories(destination, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));

  // One listed name supplies both the address and the local path, which mirrors the repository's
  // folders and keeps a model and its sidecars in the same relative places. A name is recorded
  // only after its file has been written.
  auto fetch_into = [&](const std::string& name) -> core::Status {
    auto url = build_huggingface_resolve_url(base, repo_id, name);
    if (!url) return core::fail(url.error());
    fs::path target = (destination / fs::path(name)).lexically_normal();
    if (auto written = download_file_to_path(*url, target); !written) return written;
    result.downloaded_files.push_back(text::path_text(target));
    return {};
  };
  if (model) {
    if (auto done = fetch_into(*model); !done) return core::fail(done.error());
    // model_path is set exactly when model is, so the dereference holds inside this branch.
    for (const auto& sidecar : collect_model_sidecar_paths(kept, *model_path)) {
      if (auto done = fetch_into(sidecar); !done) return core::fail(done.error());
    }
  }
  if (tokenizer) {
    if (auto done = fetch_into(*tokenizer); !done) return core::fail(done.error());
  }

  // Nothing here clears the folder, so it may also hold files from an earlier run of the same
  // slug.
  auto scan = scan_ort_repository_impl(destination);
  if (!scan) return core::fail(scan.error());
  result.ok = scan->ok;
  result.compatibility = scan->compatibility;
  result.repo_id = repo_id;
  result.root_path = scan->root_path;
  result.model_candidates = std::move(scan->model_candidates);
  result.tokenizer_candidates = std::move(scan->tokenizer_candidates);
  result.selected_model_path = std::move(scan->selected_model_path);
  result.selected_tokenizer_path = std::move(scan->selected_tokenizer_path);
  result.message = download_message(result.compatibility);
  return result;
}

}  // namespace vessa::desktop_shell
