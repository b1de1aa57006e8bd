/*
 * Turns the user's settings into a service address and key, then runs one PDF through upload,
 * polling and fetching to get the document JSON. Every request starts from base_request and goes
 * through send, which turns transport errors, statuses outside 200 to 299 and unparsable bodies
 * into one error text. convert stops at the first such error without retrying. Cancellation is
 * tested before the upload and during the waits between polls, so a request already under way runs
 * to its own end or time-out.
 */
#include "paper_engine/remote.hpp"

#include <curl/curl.h>

#include <memory>
#include <thread>

#include "core/text.hpp"
#include "core/ulid.hpp"

namespace vessa::paper_engine::remote {
namespace {

constexpr std::string_view kUserAgent = "vessamark-desktop/1.0.3";

// Lets unique_ptr release the URL handle on every return path of from_settings.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A part that is absent, such as a port not written in the address, also ends here and reads as
  // empty.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  // libcurl allocated the text, so it is copied first and then given back through curl_free.
  curl_free(value);
  return out;
}

// Everything but the unreserved characters, so an identifier from the service stays one path segment.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so the shift below yields a table index
  // from 0 to 15. "a/b" becomes "a%2Fb": 0x2F splits into 2 and 15.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Shortens a response body for an error message. Each run of white space becomes one space, and
// starting with in_space set drops leading space.
std::string snippet(std::string_view body) {
  bool in_space = true;
  std::u32string out;
  for (char32_t c : core::text::decode_utf8(body)) {
    if (core::text::is_white_space(c)) {
      if (!in_space) out += U' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  // The cut counts code points, not bytes, so it cannot split a UTF-8 sequence.
  if (out.size() > 200) out.resize(200);
  return core::text::encode_utf8(out);
}

// A value that is not a string gives the same empty result as a blank one, so callers need a
// single test.
std::string trimmed_text(const core::Json& value) {
  return value.is_string() ? std::string(core::text::trim(value.get<std::string>())) : std::string();
}

core::http::Request base_request() {
  core::http::Request request;
  request.connect_timeout = std::chrono::seconds(30);
  // A redirect thus comes back as a 3xx status, which send reports as an error.
  request.follow_redirects = false;
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  return request;
}

}  // namespace

core::Result<Endpoint> Endpoint::from_settings(const settings::Settings& settings) {
  const std::string address(core::text::trim(settings.docling_serve_url));
  // The scheme first, as a URL reader sees it: letters, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = address.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(address[0]));
  for (std::size_t i = 1; has_scheme && i < colon; ++i) {
    char c = address[i];
    has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme) return core::fail("解析服务的地址不是合法的网址");
  std::string scheme = core::text::ascii_lower(address.substr(0, colon));
  if (scheme != "http" && scheme != "https") return core::fail("解析服务的地址要以 http:// 或 https:// 开头");

  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return core::fail("解析服务的地址不是合法的网址");
  }
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return core::fail("解析服务的地址不是合法的网址");
  std::string port = url_part(url.get(), CURLUPART_PORT);  // only when given
  // A default port is dropped, so an address with and without it gives the same base.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string path = url_part(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.ends_with("/v1")) path += "/v1";

  Endpoint out;
  // Built from the parsed parts alone: a query, fragment or login in the address is left out.
  out.base = scheme + "://" + core::text::ascii_lower(host) + (port.empty() ? "" : ":" + port) + path;
  out.key = std::string(core::text::trim(settings.docling_serve_key));
  return out;
}

core::Result<core::Json> Endpoint::send(core::http::Request request, int timeout_seconds) const {
  request.timeout = std::chrono::seconds(timeout_seconds);
  request.headers.emplace_back("Accept", "application/json");
  if (!key.empty()) request.headers.emplace_back("X-Api-Key", key);
  auto answer = core::http::send(request);
  if (!answer) return core::fail("连不上解析服务：" + answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return core::fail("解析服务返回 " + std::to_string(answer->status) + "：" + snippet(answer->body));
  }
  auto parsed = core::json::parse(answer->body);
  if (!parsed) return core::fail("解析服务的应答不是 JSON：" + parsed.error());
  return std::move(*parsed);
}

core::Result<std::string> Endpoint::convert(std::string_view pdf, const std::function<bool()>& cancelled,
                                            const Timing& timing) const {
  const std::string kCancelled = "已取消";
  if (cancelled && cancelled()) return core::fail(kCancelled);

  // The boundary must not occur inside the PDF bytes; a new ULID for each upload makes a clash
  // very unlikely.
  const std::string boundary = "----vessamark" + core::new_ulid();
  std::string body;
  // Appends one form field to body. The blank line separates headers from content, and the line
  // break after the content belongs to the next boundary. Content is added by length, so zero
  // bytes in the PDF survive.
  auto part = [&](std::string_view name, std::string_view extra, std::string_view content) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"" + std::string(extra) + "\r\n";
    body += "\r\n";
    body += content;
    body += "\r\n";
  };
  part("files", "; filename=\"paper.pdf\"\r\nContent-Type: application/pdf", pdf);
  part("to_formats", "", "json");
  part("image_export_mode", "", "embedded");
  // The two extra dashes mark the end of the form.
  body += "--" + boundary + "--\r\n";

  auto upload = base_request();
  upload.method = "POST";
  upload.url = base + "/convert/file/async";
  upload.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  upload.body = std::move(body);
  auto uploaded = send(std::move(upload), 300);
  if (!uploaded) return core::fail(uploaded.error());
  // task points into *uploaded, which therefore has to stay alive and unchanged until the
  // identifier is copied out.
  const core::Json* task = uploaded->is_object() && uploaded->contains("task_id") ? &(*uploaded)["task_id"] : nullptr;
  if (!task || !task->is_string() || task->get<std::string>().empty()) return core::fail("解析服务没有返回任务编号");
  const std::string task_id = percent_encode(task->get<std::string>());

  // Started after the upload, so upload time does not count towards give_up; the steady clock
  // ignores changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto poll = base_request();
    poll.url = base + "/status/poll/" + task_id;
    auto status = send(std::move(poll), 30);
    if (!status) return core::fail(status.error());
    // A missing or non-text status leaves this empty, and the unknown-state test below then ends
    // the conversion.
    std::string state;
    if (status->is_object() && status->contains("task_status") && (*status)["task_status"].is_string()) {
      state = (*status)["task_status"].get<std::string>();
    }
    if (state == "success") break;
    if (state == "failure") return core::fail(failure(*status));
    if (state != "pending" && state != "started") return core::fail("解析服务返回了认不出的任务状态");
    // Tested after the poll has been judged, so a success that arrives late is still taken.
    if (std::chrono::steady_clock::now() - started > timing.give_up) return core::fail("等解析服务超过 30 分钟，已放弃");
    for (int i = 0; i < 10; ++i) {
      if (cancelled && cancelled()) return core::fail(kCancelled);
      std::this_thread::sleep_for(timing.poll_step);
    }
  }

  auto fetch = base_request();
  fetch.url = base + "/result/" + task_id;
  auto result = send(std::move(fetch), 300);
  if (!result) return core::fail(result.error());
  const core::Json* doc = nullptr;
  if (result->is_object() && result->contains("document")) {
    const core::Json& document = (*result)["document"];
    if (document.is_object() && document.contains("json_content")) doc = &document["json_content"];
  }
  // A null or otherwise non-object json_content counts as no document, and the reason is looked
  // for in the answer's error list.
  if (!doc || !doc->is_object()) return core::fail(result_failure(*result));
  return core::json::write_compact(*doc);
}

std::string failure(const core::Json& answer) {
  std::string reason;
  if (answer.is_object() && answer.contains("error_message")) reason = trimmed_text(answer["error_message"]);
  if (reason.empty()) reason = "没有说明原因";
  return "解析服务处理失败：" + reason;
}

// Joins the usable messages of the error list: "a", a blank one and " b " become "a；b". With none
// left, a general text is returned, so the result is never empty.
std::string result_failure(const core::Json& answer) {
  std::string joined;
  if (answer.is_object() && answer.contains("errors") && answer["errors"].is_array()) {
    for (const auto& item : answer["errors"]) {
      if (!item.is_object() || !item.contains("error_message")) continue;
      std::string message = trimmed_text(item["error_message"]);
      if (message.empty()) continue;
      if (!joined.empty()) joined += "；";
      joined += message;
    }
  }
  if (!joined.empty()) return "解析服务处理失败：" + joined;
  return "解析服务没有返回文档内容";
}

}  // namespace vessa::paper_engine::remote
