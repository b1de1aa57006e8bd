/*
 * Makes HTTP requests through libcurl in four forms: whole body in memory, body with a size cap,
 * download to a file, and streaming to handlers. All of them go through perform(), which sets up
 * the curl handle, and differ in the sink that receives the body. Transfer ties the two together:
 * curl's callbacks fill its response and feed its sink, and a sink that returns false aborts the
 * request. Because curl then reports only a general failure, the callers keep the real cause in
 * variables of their own and look at those first. An address check can be hooked into the opening
 * of sockets to keep requests to public hosts.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/files.hpp"

namespace vessa::core::http {

namespace {

// Changes only A to Z, whatever the locale, which is what header names need.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Also takes off the line ending, since curl hands over header lines with their "\r\n".
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Shared between perform() and its caller for one request. It must stay in place until perform()
// returns, because curl holds a pointer to it.
struct Transfer {
  Response response;
  // Body sink; returns false to abort the transfer.
  std::function<bool(const char*, std::size_t)> sink;
};

// curl calls this once for each complete header line. Returning any other count than was given
// would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response of a redirect chain (and a 100 Continue) starts over with a status line.
  if (line.rfind("HTTP/", 0) == 0) {
    // Without this, headers of a redirect would mix with those of the final answer.
    transfer->response.headers.clear();
    // Kept here too, so an answer whose body is cut short still tells its status.
    if (auto space = line.find(' '); space != std::string_view::npos) {
      // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
      transfer->response.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. A header sent more than
  // once keeps one entry for each time, in order.
  if (colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(lower_ascii(strip(line.substr(0, colon))),
                                            std::string(strip(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Taking fewer bytes than offered is how a write callback tells curl to stop; curl_easy_perform
  // then returns an error.
  return transfer->sink(data, size * count) ? size * count : 0;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// For a family other than IPv4 and IPv6 the text stays empty.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Links the socket callback with perform(), which reads refused after the transfer to give a
// clearer error.
struct AddressGuard {
  bool loopback_ok = false;
  std::string refused;  // the last address refused
};

// Every connection curl makes passes here with its resolved address, so a name that resolves to a
// private address, and a redirect to one, are refused alike.
curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<AddressGuard*>(user);
  // Checks the numeric address about to be used, not the host name, so there is no second lookup
  // that could answer differently.
  if (purpose == CURLSOCKTYPE_IPCXN && !is_public_address(&address->addr, guard->loopback_ok)) {
    guard->refused = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  // Since this callback replaces curl's own socket call, it has to open the socket itself.
  // SOCK_CLOEXEC keeps it out of programs started later.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Succeeds with the status whenever an answer arrived in full, so a 404 or 500 is a success here;
// only a failed transfer is an error. configure runs last, after the common options.
Result<long> perform(const Request& request, Transfer& transfer, const std::function<void(CURL*)>& configure = {}) {
  static std::once_flag global_init;
  // curl's global setup is to be run once, before any handle exists; call_once also holds back
  // other threads until it is done.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return fail("Failed to initialize the HTTP client");
  CURL* curl = handle.get();
  char error_text[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : request.headers) {
    // A line break inside a header would let the value write further headers or a body.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      // The name is cut at its first line break, so the error text stays on one line.
      return fail("Invalid HTTP header: " + name.substr(0, name.find_first_of("\r\n")));
    }
    // An empty value needs curl's "Name;" form, or curl would drop the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl returns null and leaves the old list alone, so headers still owns and frees
    // it. On success the result is the head of the same list, so ownership is released first; a
    // plain reset() would free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail("Failed to initialize the HTTP client");
    headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Keeps curl from using signals for timeouts, which do not go well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses: a URL from a feed or a redirect must never reach file:// or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.accept_compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const std::string& method = request.method;
  // POST, PUT and PATCH take the body path even when the body is empty, so that a length of zero
  // is sent. Other methods do so only when there is a body.
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // Tells curl not to wait for a body, which a HEAD answer never has. A body set on the request is
  // not sent.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is given explicitly because the body may hold zero bytes. curl does not copy the
    // data of CURLOPT_POSTFIELDS, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS already makes the request a POST; this only swaps the method word, for example to
    // PUT.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  AddressGuard guard;
  // guard is a local of this function, so the pointer given to curl is good for the whole
  // transfer. With Any, curl opens its own sockets and nothing is checked.
  if (request.destinations != Request::Destinations::Any) {
    guard.loopback_ok = request.destinations == Request::Destinations::PublicOrLoopback;
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);
    // A proxy would make the connection for us, to wherever the address leads.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }

  if (configure) configure(curl);
  CURLcode code = curl_easy_perform(curl);
  // Only a failed connection is put down to the guard. If one address of a host was refused but
  // another one worked, refused is set and the request still succeeds.
  if (code != CURLE_OK && !guard.refused.empty() && code == CURLE_COULDNT_CONNECT) {
    return fail("refused to connect to " + guard.refused + ": not a public address");
  }
  // curl's buffer has the more exact message but may be empty, so the general text for the code
  // stands in.
  if (code != CURLE_OK) return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Not reached on failure; the status that on_header read from the status line then stays in the
  // response.
  transfer.response.status = status;
  return status;
}

}  // namespace

// Works as a list of refusals: an IPv4 or IPv6 address in none of the ranges counts as public.
// Loopback is the one range the caller can allow.
bool is_public_address(const ::sockaddr* address, bool loopback_ok) {
  auto v4_public = [loopback_ok](std::uint32_t ip) {
    auto in = [ip](std::uint32_t net, int bits) { return bits == 0 || (ip >> (32 - bits)) == (net >> (32 - bits)); };
    if (in(0x7F000000, 8)) return loopback_ok;                  // 127/8 loopback
    return !(in(0x00000000, 8) ||                                // "this network"
             in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
             in(0x64400000, 10) ||                               // shared (carrier NAT)
             in(0xA9FE0000, 16) ||                               // link-local
             in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
             in(0xC6120000, 15) ||                               // protocol assignments, documentation, benchmarks
             in(0xE0000000, 4) || in(0xF0000000, 4));            // multicast, reserved and broadcast
  };
  if (address->sa_family == AF_INET) {
    // The address is stored in network byte order, while the ranges above are written as host
    // numbers.
    return v4_public(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  // An address of an unknown family cannot be judged, so it is refused.
  if (address->sa_family != AF_INET6) return false;
  const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  auto v4_at = [b](int at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(mapped, mapped + 12, b) || std::equal(nat64, nat64 + 12, b)) return v4_public(v4_at(12));
  bool zero_to_14 = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
  // Must stand before the test for twelve zero bytes below, which ::1 would also match, so that
  // loopback could never be allowed.
  if (zero_to_14 && b[15] == 1) return loopback_ok;             // ::1
  if (zero_to_14 && b[15] == 0) return false;                   // ::
  if (std::all_of(b, b + 12, [](unsigned char c) { return c == 0; })) return false;  // IPv4-compatible (deprecated)
  // The mask drops the lowest bit, so both fc and fd as first byte match.
  if ((b[0] & 0xfe) == 0xfc) return false;                      // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;      // site-local fec0::/10
  if (b[0] == 0xff) return false;                               // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x01 && std::all_of(b + 1, b + 8, [](unsigned char c) { return c == 0; })) return false;  // discard 100::/64
  return true;
}

// Stored names are already in lower case, so only the wanted one is converted. With repeated
// headers the first one wins.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return phrase;
  }
  // An empty phrase marks an unlisted status; status_text() then leaves out the space as well.
  return {};
}

// Gives "404 Not Found" for 404, and just "299" for a code without a phrase.
std::string status_text(long status) {
  std::string out = std::to_string(status);
  auto phrase = reason_phrase(status);
  if (!phrase.empty()) out.append(" ").append(phrase);
  return out;
}

// Collects the whole body in memory with no limit. Error statuses come back as a normal Response,
// so callers have to look at status.
Result<Response> send(const Request& request) {
  Transfer transfer;
  transfer.sink = [&](const char* data, std::size_t size) {
    transfer.response.body.append(data, size);
    return true;
  };
  auto status = perform(request, transfer);
  if (!status) return std::unexpected(status.error());
  return std::move(transfer.response);
}

// A body over the limit is not an error: the cut response is returned and over_limit, if given, is
// set.
Result<Response> send_capped(const Request& request, std::size_t max_body, bool* over_limit) {
  Transfer transfer;
  bool over = false;
  transfer.sink = [&](const char* data, std::size_t size) {
    // One byte more than allowed is kept as proof of the excess. With max_body 10, 8 bytes stored
    // and 5 arriving, room is 3, the body grows to 11 and the transfer stops; a body of exactly 10
    // passes. The returned body can thus be max_body + 1 bytes long.
    std::size_t room = max_body + 1 - transfer.response.body.size();
    transfer.response.body.append(data, std::min(size, room));
    if (transfer.response.body.size() > max_body) {
      over = true;
      return false;
    }
    return true;
  };
  auto status = perform(request, transfer);
  if (over_limit) *over_limit = over;
  // Stopping at the limit makes perform() fail too, so its error counts only when the limit was
  // not the reason.
  if (!status && !over) return std::unexpected(status.error());
  return std::move(transfer.response);
}

Result<long> download_to_file(const Request& request, const std::filesystem::path& target,
                              const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  // The body goes to a temporary beside the target, which only a complete, successful answer replaces:
  // an interrupted download or an error page never overwrites a good file.
  unsigned char random[6];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(::getpid() >> (i % 4));
  }
  std::string suffix;
  for (unsigned char b : random) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  std::filesystem::path temp = target;
  // Gives a name like "file.bin.0123456789ab.part". Being in the target's folder, it can be
  // renamed over the target in one step.
  temp += "." + suffix + ".part";
  // O_EXCL makes the open fail if the name exists, so another download's temporary is never
  // written to.
  files::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail(files::os_error_text(errno));

  Transfer transfer;
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  std::uint64_t total = 0;
  transfer.sink = [&](const char* data, std::size_t size) {
    std::size_t done = 0;
    // write() may take only part of the data, so it is repeated until the whole chunk is stored.
    while (done < size) {
      ssize_t n = ::write(fd.get(), data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept here because perform() would report only that the callback stopped, not why the
        // disk write failed.
        write_error = files::os_error_text(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += size;
    if (progress) {
      // Read when body data arrives, since the headers are known only then. Without a
      // Content-Length, total stays 0, which tells the progress handler that the size is unknown.
      if (total == 0) {
        if (auto length = transfer.response.header("content-length")) {
          total = std::strtoull(length->c_str(), nullptr, 10);
        }
      }
      // The handler cancels by throwing. The exception has to be caught here, because it must not
      // pass through curl's C code.
      try {
        progress(received, total);
      } catch (...) {
        write_error = "Download cancelled";
        return false;
      }
    }
    return true;
  };

  auto status = perform(request, transfer);
  bool synced = status && !write_error && ::fsync(fd.get()) == 0;
  // Saved at once, because the close below may change errno. It is used only when the fsync was
  // what failed.
  int sync_error = errno;
  // Checked: a failed close can mean the body never reached the disk.
  Status closed = fd.close();
  if (!status || write_error || !synced || !closed) {
    ::unlink(temp.c_str());
    // Goes before the transfer's error, which in this case is only a result of the write error.
    if (write_error) return fail(*write_error);
    if (!status) return std::unexpected(status.error());
    if (!synced) return fail(files::os_error_text(sync_error));
    return std::unexpected(closed.error());
  }
  // A status outside 2xx is returned as a success value with the old target left alone, so callers
  // must check the number before using the file.
  if (*status < 200 || *status >= 300) {
    ::unlink(temp.c_str());
    return *status;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved before unlink(), which could overwrite it.
    int error = errno;
    ::unlink(temp.c_str());
    return fail(files::os_error_text(error));
  }
  return *status;
}

namespace {
// Shared by the sink and the progress callback of one stream() call. It records why the transfer
// was stopped, as curl cannot say.
struct StreamState {
  const StreamHandlers* handlers = nullptr;
  Transfer* transfer = nullptr;
  // Belongs to perform() and is usable only while that runs.
  CURL* curl = nullptr;
  bool head_sent = false;
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  bool stalled = false;
};

Status send_head(StreamState& state) {
  if (state.head_sent) return {};
  // Set before the handler is called, so on_head runs at most once even when it fails.
  state.head_sent = true;
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  state.transfer->response.status = status;
  return state.handlers->on_head ? state.handlers->on_head(state.transfer->response) : Status{};
}

// curl calls this regularly even when no data comes in, which is what lets a silent connection be
// noticed. A nonzero result aborts the transfer.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<StreamState*>(user);
  // A stall time of zero turns the check off. With 30 seconds, the transfer is stopped at the
  // first call at least 30 seconds after the last data.
  if (state->handlers->stall.count() > 0 &&
      std::chrono::steady_clock::now() - state->last_data >= state->handlers->stall) {
    state->stalled = true;
    return 1;
  }
  return 0;
}
}  // namespace

Result<Response> stream(const Request& request, const StreamHandlers& handlers) {
  Transfer transfer;
  StreamState state;
  state.handlers = &handlers;
  state.transfer = &transfer;
  transfer.sink = [&](const char* data, std::size_t size) {
    state.last_data = std::chrono::steady_clock::now();
    // The head goes out with the first piece of body, so on_head always comes before on_chunk and
    // can stop the stream before any data is handed on.
    if (auto head = send_head(state); !head) {
      state.error = head.error();
      return false;
    }
    if (handlers.on_chunk) {
      if (auto done = handlers.on_chunk(std::string_view(data, size)); !done) {
        state.error = done.error();
        return false;
      }
    }
    return true;
  };
  auto status = perform(request, transfer, [&](CURL* curl) {
    state.curl = curl;
    // Starts the clock when the request starts, so waiting for the first byte counts as silence
    // too.
    state.last_data = std::chrono::steady_clock::now();
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    // curl calls the progress function only when this is set to 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  });
  // The causes noted in state come first; the error from perform() would only say that a callback
  // aborted the transfer.
  if (state.error) return fail(*state.error);
  if (state.stalled) return fail(ErrorKind::Stalled, handlers.stall_text);
  if (!status) return std::unexpected(status.error());
  transfer.response.status = *status;
  // With an empty body the sink never ran, so the head is delivered here. send_head() cannot be
  // used, since it asks the curl handle, which perform() has already freed.
  if (!state.head_sent) {
    state.head_sent = true;
    if (handlers.on_head) {
      if (auto head = handlers.on_head(transfer.response); !head) return fail(head.error());
    }
  }
  return std::move(transfer.response);
}

}  // namespace vessa::core::http
