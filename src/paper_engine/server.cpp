/*
 * Answers HTTP requests for converted papers on a loopback socket, one connection at a time on a
 * detached thread. base_url calls spawn once; spawn opens the socket and makes the URL with its
 * token, and the thread passes each accepted client to serve_connection. That reads the request
 * head, lets respond decide the answer and writes it out. respond touches no socket: it checks
 * method, token, path and file in that order, then applies the byte range, fills in the asset base
 * and adds the stylesheet. finish comes last because it takes Content-Length from the final body.
 */
#include "paper_engine/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "paper_engine/jobs.hpp"
#include "paper_engine/reader_style.hpp"
#include "paper_engine/store.hpp"

namespace vessa::paper_engine::server {
namespace {

namespace fs = std::filesystem;

// Stands in the stored files for the server's address, which cannot be stored because port and
// token are new for each start; respond replaces it on the way out.
constexpr std::string_view kPlaceholder = "{{PAPER_ASSET_BASE}}";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// Tested before each read, so the collected head can pass it by at most one 4096-byte buffer.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// A client that connects and then idles may hold the one serving thread only this long.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// Bounds one blocking receive or send. Without it a silent client would keep recv waiting, and the
// deadline above would not be tested again.
constexpr int kSocketTimeoutSeconds = 5;

std::string_view reason(int status) {
  auto phrase = core::http::reason_phrase(status);
  return phrase.empty() ? std::string_view("Internal Server Error") : phrase;
}

// Collects the differences of all bytes before judging, so the time taken does not show where the
// first mismatch lies. Unequal lengths are answered at once.
bool equal_no_early_exit(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The fixed list of files served from a paper's own directory; any other name there gets a 404.
bool is_served_name(std::string_view name) {
  return name == "source.html" || name == "structure.json" || name == "blocks.json" || name == "original.pdf" ||
         name == "bilingual.pdf";
}

// Splits a path at slashes and skips empty segments, so "paper//k/" gives "paper" and "k". The
// results are views into the argument's text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    if (slash > start) out.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Builds every answer of respond, so the cross-origin and no-store headers are also on errors.
Answer finish(int status, std::string content_type, std::string body, bool head,
              std::optional<std::string> content_range = std::nullopt) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", content_type},
               {"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Headers", "Range, Content-Type"},
               {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"}};
  if (content_range) a.headers.emplace_back("Content-Range", *content_range);
  if (content_type == "application/pdf") a.headers.emplace_back("Accept-Ranges", "bytes");
  if (content_type.starts_with("text/html")) {
    // With 'none' as the default, scripts in the page do not run; images may come from this server
    // or from data URLs, and styles must be inline.
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
  }
  // Has to be taken before the body is dropped for HEAD or moved away.
  a.content_length = body.size();
  if (!head) a.body = std::move(body);
  return a;
}

Answer plain(int status, bool head) { return finish(status, std::string(kPlain), "", head); }

// ---- The socket side.

bool send_all(int fd, std::string_view data) {
  // send may accept just part of the data, so the view shrinks by what was taken. MSG_NOSIGNAL
  // turns a client that has gone away into an error return instead of a SIGPIPE that could end the
  // process.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Also removes a trailing "\r", which lets lines split at "\n" work for both CRLF and bare LF.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the request line and headers; the body, if any, is never needed.
std::optional<Request> read_request(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed early; a receive time-out comes back as a negative count.
    // Neither leaves a complete head.
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  // Certain to be found, as the loop above ends normally only when head holds a blank line.
  std::size_t line_end = head.find('\n');
  std::string_view line = strip(std::string_view(head).substr(0, line_end));
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  // In "GET /t/health HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters from
  // 4. Without a second space the target runs to the end of the line.
  auto sp2 = line.find(' ', sp1 + 1);
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
  std::size_t at = line_end + 1;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view header = strip(std::string_view(head).substr(at, end - at));
    at = end + 1;
    // The blank line ends the headers; bytes of a body that were read along with them are ignored.
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(strip(header.substr(0, colon))), std::string(strip(header.substr(colon + 1))));
  }
  return request;
}

// Owns the connection, so that it closes however the answer ends.
void serve_connection(core::files::UniqueFd connection, std::string_view token, const fs::path& papers,
                      std::string_view base) {
  const int fd = connection.get();
  timeval limit{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto request = read_request(fd);
  // A head that could not be read has no known method, so it is answered with 400 as if it were
  // not HEAD.
  Answer answer = request ? respond(*request, token, papers, base) : plain(400, false);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  // Uses the recorded length, not body.size(), which is 0 for HEAD.
  out += "Content-Length: " + std::to_string(answer.content_length) + "\r\n";
  // One request per connection: an idle kept-alive client would otherwise hold the only thread.
  out += "Connection: close\r\n\r\n";
  if (send_all(fd, out)) send_all(fd, answer.body);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

// Accepts a name just when it can be a single visible path segment. "fig1.png" passes; "",
// ".hidden", "a/b" and even "a..b" do not. Targets are not percent-decoded, so "%2F" stays three
// plain characters.
bool safe_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Reads the first Range header. Without one the kind stays None; once one is found it is
// Unsatisfiable until every test has passed. For length 1000, "bytes=200-499" gives 200 to 499,
// "bytes=900-" and "bytes=900-5000" both give 900 to 999, and "bytes=1000-" stays Unsatisfiable.
Range range_of(const Headers& headers, std::uint64_t length) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    if (core::text::ascii_lower(name) == "range") {
      value = &v;
      break;
    }
  }
  Range out;
  if (!value) return out;
  out.kind = Range::Kind::Unsatisfiable;
  std::string_view spec = *value;
  if (!spec.starts_with("bytes=")) return out;
  spec.remove_prefix(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  auto first = jobs::parse_unsigned(spec.substr(0, dash));
  if (!first) return out;
  // Must come before the subtraction, which would wrap to the largest 64-bit value for an empty
  // file.
  if (length == 0) return out;
  std::uint64_t last = length - 1;
  std::string_view after = spec.substr(dash + 1);
  if (!after.empty()) {
    auto asked = jobs::parse_unsigned(after);
    if (!asked) return out;
    last = std::min(*asked, last);
  }
  if (*first > last) return out;
  out.kind = Range::Kind::Bytes;
  out.first = *first;
  out.last = last;
  return out;
}

// Both ends are inclusive, so first and last both 0 mean one byte. The caller must ensure first <=
// last, as range_of does; otherwise the size computed below wraps.
core::Result<std::string> read_range(const fs::path& path, std::uint64_t first, std::uint64_t last) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("cannot open " + core::text::path_text(path));
  in.seekg(static_cast<std::streamoff>(first));
  std::string bytes(static_cast<std::size_t>(last - first + 1), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a file that became shorter after its size was taken.
  if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return core::fail("short read");
  return bytes;
}

Answer respond(const Request& request, std::string_view token, const fs::path& papers, std::string_view base) {
  const bool head = request.method == "HEAD";
  // Answered before the token is looked at: a browser's preflight needs just the cross-origin
  // headers that finish adds.
  if (request.method == "OPTIONS") return plain(204, false);
  if (request.method != "GET" && !head) return plain(405, false);

  std::string_view target = request.target;
  if (!target.starts_with("/")) return plain(404, head);
  auto second = target.find('/', 1);
  // For "/T/paper/k/source.html" the second slash is at 2 and the compared piece is "T". A wrong
  // token gets the same 404 as a missing file, so the answer does not tell them apart.
  if (second == std::string_view::npos || !equal_no_early_exit(target.substr(1, second - 1), token)) {
    return plain(404, head);
  }
  std::string_view rest = target.substr(second + 1);
  std::string_view query;
  // The query is taken out before rest is cut at the first "?" or "#": "a?b#c" leaves "b" as the
  // query and "a" as the path.
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    query = query.substr(0, query.find('#'));
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto parts = pieces(rest);

  if (parts.size() == 1 && parts[0] == "health") return finish(200, std::string(kPlain), "ok", head);
  fs::path file;
  std::string name;
  std::string key;
  if (parts.size() == 3 && parts[0] == "paper" && is_served_name(parts[2])) {
    // A rejected key becomes empty, and the test after these branches must stop it before the disk
    // is touched: joining an empty key would point straight into the papers directory.
    key = store::paper_key(parts[1]).value_or("");
    name = std::string(parts[2]);
    file = papers / key / name;
  } else if (parts.size() == 4 && parts[0] == "paper" && parts[2] == "assets" && safe_name(parts[3])) {
    key = store::paper_key(parts[1]).value_or("");
    name = std::string(parts[3]);
    file = papers / key / "assets" / name;
  } else {
    return plain(404, head);
  }
  if (key.empty()) return plain(404, head);

  struct stat info {};
  // Directories and special files are refused here; opening a FIFO, for instance, could block the
  // one serving thread.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return plain(404, head);
  const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);

  Range range = range_of(request.headers, total);
  std::string body;
  int status = 200;
  std::optional<std::string> content_range;
  if (range.kind == Range::Kind::Unsatisfiable) {
    return finish(416, std::string(kPlain), "", head, "bytes */" + std::to_string(total));
  } else if (range.kind == Range::Kind::Bytes) {
    auto bytes = read_range(file, range.first, range.last);
    if (!bytes) return plain(404, head);
    body = std::move(*bytes);
    status = 206;
    content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(total);
  } else {
    auto bytes = core::files::read_file(file);
    // A file we cannot read is a failure, not an empty paper.
    if (!bytes) return plain(500, head);
    body = std::move(*bytes);
  }
  if (name == "source.html" || name == "structure.json") {
    // Produces the URL prefix under which this same function serves the paper's files and assets.
    body = core::text::replace_all(core::text::lossy_utf8(body), kPlaceholder, std::string(base) + "/paper/" + key);
  }
  // The whole page gets the reader's stylesheet; a byte range is served as stored.
  if (name == "source.html" && range.kind != Range::Kind::Bytes) {
    body = reader_style::styled_page(std::move(body), reader_style::theme_from_query(query));
  }
  // HEAD has gone through the same reading and rewriting as GET, which is what makes its
  // Content-Length agree.
  return finish(status, store::content_type(name), std::move(body), head, content_range);
}

core::Result<std::string> spawn(const fs::path& papers) {
  // Closes the socket on each early return below; it is released once the thread is running.
  core::files::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return core::fail("无法启动本机产物服务：" + core::files::os_error_text(errno));
  const int fd = listener.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free one; the actual number is read back with getsockname
  // before the URL is built.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening starts before the thread does, so a client may use the returned URL at once and wait
  // in the queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    return core::fail("无法启动本机产物服务：" + core::files::os_error_text(errno));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string token = core::new_ulid();
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/" + token;
  try {
    // token, base and papers are captured by copy because the detached thread outlives this call.
    // fd is a bare number, and listener still owns the socket at this point.
    std::thread([fd, token, base, papers] {
      jobs::name_current_thread("paper-engine-http");
      while (true) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
              errno == ENOMEM) {
            // When descriptors or memory run short, accept would fail again immediately and spin,
            // hence the pause; an interrupted call or aborted connection is retried at once. Other
            // errors end the thread.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          return;
        }
        // Runs to its end before the next accept, so a slow client delays the others.
        serve_connection(core::files::UniqueFd(client), token, papers, base);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // The thread could not be started; listener still owns the socket and closes it on return.
    return core::fail(error.what());
  }
  // The thread serves on the listening socket for the life of the process.
  listener.release();
  return base;
}

core::Result<std::string> base_url() {
  // A function-local static is initialised once even with concurrent callers, who wait for the
  // first one, so no second server is started here.
  static const core::Result<std::string> value = spawn(store::root() / "papers");
  return value;
}

}  // namespace vessa::paper_engine::server
