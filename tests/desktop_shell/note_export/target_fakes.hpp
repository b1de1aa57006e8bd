/*
 * Runs a real HTTP server on a loopback port and answers from a table of routes that tests can
 * change at any time. Requests are handled on server threads while the test runs on its own, so
 * the routes and the recorded requests share one mutex. A test registers its routes, runs the code
 * under test against base(), then reads back copies of what arrived. Requests without a route are
 * recorded too and get a 404.
 */
#pragma once
// A loopback stand-in for the outside note services (Joplin clipper, Notion API, webhooks) that records
// every request it receives.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vessa::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  // Plain map keys are case-sensitive, so a lookup must spell the header as it was sent. A
  // repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string line() const { return method + " " + path; }
};

class NoteServiceFake {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  NoteServiceFake() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied out under the lock and called after release. A handler may therefore
      // call on() or requests() itself, which would otherwise deadlock on this non-recursive
      // mutex.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        SeenRequest seen{req.method, req.path, {}, {}, req.body};
        for (const auto& [k, v] : req.params) seen.query.emplace(k, v);
        for (const auto& [k, v] : req.headers) seen.headers[k] = v;
        requests_.push_back(std::move(seen));
        auto it = routes_.find(req.method + " " + req.path);
        if (it == routes_.end()) it = routes_.find(req.method + " *");  // any path
        if (it != routes_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content("{}", "application/json");
      }
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    // Binding happens before the thread starts, so the port the system picked is known when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~NoteServiceFake() {
    // Stopping makes the listen call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void on(const std::string& method_path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method_path] = std::move(handler);
  }
  // Registering a path again replaces its earlier answer, so one test can step through several
  // replies.
  void answer(const std::string& method_path, int status, std::string body) {
    on(method_path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Forgets the requests but keeps the routes.
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<SeenRequest> requests_;
};

}  // namespace vessa::testing
