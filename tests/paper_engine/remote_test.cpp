// The remote conversion engine against a loopback fake of the service.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_fixture.hpp"
#include "paper_engine/remote.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
using vessa::core::Json;

namespace {

// Leading or trailing blanks in either argument reach the settings untouched, so trimming is left
// to the code under test. The default key is empty, which stands for a service that needs none.
settings::Settings remote_settings(const std::string& url, const std::string& key = "") {
  settings::Settings s;
  s.engine = "docling-serve";
  s.docling_serve_url = url;
  s.docling_serve_key = key;
  return s;
}

// A scripted service: the upload answer, a list of poll answers (the last repeats) and the result.
class FakeService {
 public:
  FakeService() {
    web.server.Post(R"(/base/v1/convert/file/async)", [this](const httplib::Request& req, httplib::Response& res,
                                                             const httplib::ContentReader& read) {
      // httplib runs handlers on its own threads, so each handler takes this lock before it
      // touches the script or the record.
      std::lock_guard guard(mutex);
      seen.push_back("POST " + req.path + " key=" + req.get_header_value("X-Api-Key") +
                     " accept=" + req.get_header_value("Accept") + " ua=" + req.get_header_value("User-Agent"));
      // Each part as "name|file name|type|content", in the order sent.
      std::vector<std::string> parts;
      // This route takes a content reader, so the body is consumed here: the first callback opens
      // a part, the second receives its bytes. Returning true from either keeps the reading going.
      read(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part.name + "|" + part.filename + "|" + part.content_type + "|");
            return true;
          },
          [&](const char* data, size_t length) {
            // The content of one part may come in several chunks, so each is appended to the part
            // opened last.
            parts.back().append(data, length);
            return true;
          });
      // Only the latest upload is kept, each part closed by ";".
      upload.clear();
      for (const auto& p : parts) upload += p + ";";
      res.status = upload_status;
      res.set_content(upload_answer, "application/json");
    });
    web.server.Get(R"(/base/v1/status/poll/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex);
      // The target is the request line's raw form, still percent-encoded; the decoded path would
      // hide how the task id was escaped.
      seen.push_back("GET " + std::string(req.target));
      // The index stops at the last answer: with two answers, polls 0, 1, 2 read entries 0, 1, 1.
      // The list must not be empty, or size() - 1 wraps round and the bound is lost.
      std::string answer = polls[std::min(poll_count, polls.size() - 1)];
      ++poll_count;
      res.set_content(answer, "application/json");
    });
    web.server.Get(R"(/base/v1/result/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex);
      seen.push_back("GET " + std::string(req.target));
      res.set_content(result, "application/json");
    });
  }
  // The address leaves out /v1 although the routes have it, so a request arrives only if the
  // endpoint adds it.
  std::string address() const { return web.url("/base"); }

  LoopbackServer web;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::string upload;
  int upload_status = 200;
  // The slash and the blank make the id unusable in a URL path unless it is escaped as one
  // segment.
  std::string upload_answer = R"({"task_id":"t/1 x"})";
  std::vector<std::string> polls{R"({"task_status":"pending"})", R"({"task_status":"success"})"};
  std::size_t poll_count = 0;
  std::string result = R"({"document":{"json_content":{"b":1,"a":[2]}}})";
};

// The first value is the pause between polls, the second the limit on the whole wait.
const remote::Timing kFast{1ms, 1800s};

}  // namespace

TEST(RemoteEngine, EndpointFromTheConfiguredAddress) {
  struct Case {
    std::string url;
    std::string base;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"  http://Example.com:8080/v1/  ", "http://example.com:8080/v1", ""},
      {"https://example.com", "https://example.com/v1", ""},
      {"https://example.com:443/api/", "https://example.com/api/v1", ""},
      {"http://user:pw@h:5001/x/v1?q=1#f", "http://h:5001/x/v1", ""},
      {"localhost:5001", "", "解析服务的地址要以 http:// 或 https:// 开头"},
      {"ftp://h/", "", "解析服务的地址要以 http:// 或 https:// 开头"},
      {"127.0.0.1:5001", "", "解析服务的地址不是合法的网址"},
      {"", "", "解析服务的地址不是合法的网址"},
      {"http://", "", "解析服务的地址不是合法的网址"},
  };
  for (const auto& c : cases) {
    auto endpoint = remote::Endpoint::from_settings(remote_settings(c.url, "  k  "));
    if (c.base.empty()) {
      ASSERT_FALSE(endpoint) << c.url;
      EXPECT_EQ(endpoint.error(), c.error) << c.url;
    } else {
      ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error();
      EXPECT_EQ(endpoint->base, c.base) << c.url;
      EXPECT_EQ(endpoint->key, "k");
    }
  }
}

TEST(RemoteEngine, ConvertUploadsPollsAndFetches) {
  FakeService service;
  auto endpoint = remote::Endpoint::from_settings(remote_settings(" " + service.address() + "/v1/ ", " key "));
  ASSERT_TRUE(endpoint);
  auto document = endpoint->convert("%PDF-bytes", [] { return false; }, kFast);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(Json::parse(*document), Json::parse(R"({"b":1,"a":[2]})"));
  EXPECT_EQ(service.upload, "files|paper.pdf|application/pdf|%PDF-bytes;to_formats|||json;image_export_mode|||embedded;");
  // The default script answers pending, then success, which makes two polls and then one fetch of
  // the result.
  EXPECT_EQ(service.seen, (std::vector<std::string>{
                              "POST /base/v1/convert/file/async key=key accept=application/json ua=vessamark-desktop/1.0.3",
                              "GET /base/v1/status/poll/t%2F1%20x", "GET /base/v1/status/poll/t%2F1%20x",
                              "GET /base/v1/result/t%2F1%20x"}));

  FakeService keyless;
  // A key of blanks counts as no key. The fake records a missing header as an empty string, so
  // nothing stands between "key=" and the next blank.
  auto plain = remote::Endpoint::from_settings(remote_settings(keyless.address(), "   "));
  ASSERT_TRUE(plain->convert("%PDF", {}, kFast));
  EXPECT_TRUE(keyless.seen[0].find(" key= ") != std::string::npos) << keyless.seen[0];
}

TEST(RemoteEngine, ServiceAnswersThatEndTheConversion) {
  struct Case {
    std::function<void(FakeService&)> script;
    std::string error;
  };
  const Case cases[] = {
      {[](FakeService& s) {
         // Runs of white space in the answer become single blanks. The expected excerpt is 200
         // characters long: 15 of "denied because " and 185 of the z's.
         s.upload_status = 401;
         s.upload_answer = "denied\n  because\n\n" + std::string(300, 'z');
       },
       "解析服务返回 401：denied because " + std::string(200 - 15, 'z')},
      {[](FakeService& s) { s.upload_answer = "<html>"; }, "解析服务的应答不是 JSON："},
      {[](FakeService& s) { s.upload_answer = R"({"task_id":7})"; }, "解析服务没有返回任务编号"},
      {[](FakeService& s) { s.upload_answer = R"({"task_id":""})"; }, "解析服务没有返回任务编号"},
      {[](FakeService& s) { s.polls = {R"({"task_status":"queued"})"}; }, "解析服务返回了认不出的任务状态"},
      {[](FakeService& s) { s.polls = {R"({"task_status":1})"}; }, "解析服务返回了认不出的任务状态"},
      {[](FakeService& s) { s.polls = {R"({})"}; }, "解析服务返回了认不出的任务状态"},
      {[](FakeService& s) { s.polls = {R"({"task_status":"failure","error_message":"  "})"}; },
       "解析服务处理失败：没有说明原因"},
      {[](FakeService& s) { s.polls = {R"({"task_status":"failure","error_message":" bad pdf "})"}; },
       "解析服务处理失败：bad pdf"},
      {[](FakeService& s) { s.result = R"({"errors":[{"error_message":" one "},{"x":1},{"error_message":"two"}]})"; },
       "解析服务处理失败：one；two"},
      {[](FakeService& s) { s.result = R"({"errors":[{"error_message":" "}],"document":{"json_content":[]}})"; },
       "解析服务没有返回文档内容"},
  };
  for (const auto& c : cases) {
    FakeService service;
    // The script changes the fake without the lock, so it has to run before convert sends the
    // first request.
    c.script(service);
    auto endpoint = remote::Endpoint::from_settings(remote_settings(service.address()));
    auto document = endpoint->convert("%PDF", {}, kFast);
    ASSERT_FALSE(document) << c.error;
    // Only the beginning is compared, which leaves room for details after the fixed text, such as
    // the parser's own message.
    EXPECT_TRUE(document.error().starts_with(c.error)) << document.error();
  }
  // Built directly, the endpoint skips from_settings, so the base must already carry /v1. Port 1
  // normally has no listener, and the connection fails.
  remote::Endpoint nowhere{"http://127.0.0.1:1/v1", ""};
  auto refused = nowhere.convert("%PDF", {}, kFast);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上解析服务：")) << refused.error();
}

TEST(RemoteEngine, WaitingEndsOnCancelOrAfterTheLimit) {
  FakeService service;
  // The single answer repeats for ever, so only a cancel or the limit can end the wait.
  service.polls = {R"({"task_status":"started"})"};
  auto endpoint = remote::Endpoint::from_settings(remote_settings(service.address()));

  std::atomic<int> asked{0};
  // The first three calls return false and the fourth true, so the count also shows how often
  // convert asks.
  auto cancelled = endpoint->convert("%PDF", [&] { return ++asked > 3; }, {100ms, 1800s});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "已取消");
  EXPECT_EQ(asked.load(), 4) << "tested before every wait; the first test is before the upload";

  EXPECT_FALSE(endpoint->convert("%PDF", [] { return true; }, kFast).has_value());

  // The cancelled run has already polled; without the reset its count would satisfy the last
  // check.
  service.poll_count = 0;
  // Even a limit of zero allows one poll before giving up.
  auto gave_up = endpoint->convert("%PDF", {}, {1ms, 0s});
  ASSERT_FALSE(gave_up);
  // The 30 minutes are fixed wording that matches the usual 1800 s, not the limit passed here.
  EXPECT_EQ(gave_up.error(), "等解析服务超过 30 分钟，已放弃");
  EXPECT_GE(service.poll_count, 1u);
}
