// The real vessa-desktop program under Xvfb: worker mode, the window, and closing it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, Status...) must come after gtest's templates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/http.hpp"
#include "core/sqlite.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const std::string kProgram = VESSA_BINARY_DIR "/vessa-desktop";

struct Child {
  pid_t pid = -1;
  int err_fd = -1;
};

// The bridge of each started program listens on `bridge_port` ("0": any free port), so programs of
// parallel tests never fight over the fixed one.
Child start(const std::vector<std::string>& args, const std::filesystem::path& home,
            const std::string& bridge_port = "0") {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VESSA_EXTENSION_BRIDGE_PORT", bridge_port.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Waits for the child to end; nullopt when it is still running at the deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<long> window_pid(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == 0 || XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                                          &count, &after, &data) != Success || !data) {
    return std::nullopt;
  }
  long pid = count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : -1;
  XFree(data);
  return pid;
}

// The window with this title; with `pid`, only one that this process owns (other tests may have
// windows of the same title open on the same display).
Window find_window(Display* display, Window root, const std::string& title, std::optional<pid_t> pid = {}) {
  Window root_out, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root_out, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name && (!pid || window_pid(display, children[i]) == *pid)) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(display, children[i], title, pid);
  }
  if (children) XFree(children);
  return found;
}

// Windows of other programs (and short-lived ones of the program under test) can vanish while the
// tree is walked; Xlib's own handler would end the test process on the BadWindow that follows,
// leaving the program it started running.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_handler_ = XSetErrorHandler(ignore_x_error);
    home_ = std::filesystem::temp_directory_path() /
            ("vessa-app-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no display: run under xvfb-run";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
    std::filesystem::remove_all(home_);
  }

  Window wait_for_window(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Window w = find_window(display_, DefaultRootWindow(display_), "vessamark Desktop", pid)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  void close_window(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  std::filesystem::path home_;
  Display* display_ = nullptr;
  XErrorHandler previous_handler_ = nullptr;
};

TEST_F(DesktopProgram, WorkerArgumentFirstShowsNoWindowAndExitsWithTheWorkersCode) {
  Child child = start({"--paper-engine-worker"}, home_);
  ASSERT_GT(child.pid, 0);
  auto code = wait_exit(child.pid, std::chrono::seconds(10));
  const std::string err = read_all(child.err_fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(err.find("用法：--paper-engine-worker parse"), std::string::npos) << err;
  EXPECT_EQ(find_window(display_, DefaultRootWindow(display_), "vessamark Desktop", child.pid), 0u);
  // A worker step touches no settings file.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
}

TEST_F(DesktopProgram, OpensItsWindowIgnoresOtherArgumentsAndEndsWhenClosed) {
  Child child = start({"--not-a-worker", "--paper-engine-worker"}, home_);
  ASSERT_GT(child.pid, 0);
  Window window = wait_for_window(child.pid);
  ASSERT_NE(window, 0u) << read_all(child.err_fd);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  EXPECT_EQ(attributes.width, 1480);
  EXPECT_EQ(attributes.height, 920);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1180);
  EXPECT_EQ(hints.min_height, 760);

  close_window(window);
  auto code = wait_exit(child.pid, std::chrono::seconds(10));
  if (!code) ::kill(child.pid, SIGKILL);
  ASSERT_TRUE(code.has_value()) << "closing the window did not end the process";
  EXPECT_EQ(*code, 0);
  read_all(child.err_fd);
}

// A port held by another program does not keep the user out of the window: the bridge reports why
// on the extension screen.
TEST_F(DesktopProgram, TakenBridgePortLeavesTheWindowOpenAndSaysWhy) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  Child child = start({}, home_, std::to_string(ntohs(address.sin_port)));
  ASSERT_GT(child.pid, 0);
  Window window = wait_for_window(child.pid);
  ASSERT_NE(window, 0u) << "the window opens although the bridge could not bind";
  close_window(window);
  auto code = wait_exit(child.pid, std::chrono::seconds(10));
  if (!code) ::kill(child.pid, SIGKILL);
  const std::string err = read_all(child.err_fd);
  ::close(holder);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(err.find("[extension-bridge] not started: Address already in use (os error 98)"), std::string::npos) << err;
}

TEST_F(DesktopProgram, StartsItsBridgeAndFeedSchedulerWithTheWindow) {
  // A port that was free a moment ago.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(probe);

  Child child = start({}, home_, std::to_string(port));
  ASSERT_GT(child.pid, 0);
  Window window = wait_for_window(child.pid);
  EXPECT_NE(window, 0u);
  // The window opens before the setup hook runs: the bridge answers a moment later.
  vessa::core::http::Request ping;
  ping.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
  ping.timeout = std::chrono::seconds(5);
  vessa::core::Result<vessa::core::http::Response> reply = vessa::core::fail("not tried");
  for (int i = 0; i < 200 && !reply; ++i) {
    reply = vessa::core::http::send(ping);
    if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reply) << reply.error();
  if (reply) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("\"endpoint\":\"http://127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
        << reply->body;
  }
  // The feed scheduler's first pass runs at start-up and makes its tables.
  const auto db = home_ / "Library" / "Application Support" / "vessamark" / "local" / "knowledge.sqlite";
  bool tables = false;
  for (int i = 0; i < 200 && !tables; ++i) {
    if (std::filesystem::exists(db)) {
      auto connection = vessa::core::sqlite::Connection::open(db);
      tables = connection && connection->table_exists("subscriptions") && connection->table_exists("feed_items");
    }
    if (!tables) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(tables);
  // A second start while this one runs stops at once and says the program is already running.
  Child second = start({}, home_, std::to_string(port));
  ASSERT_GT(second.pid, 0);
  auto second_code = wait_exit(second.pid, std::chrono::seconds(20));
  if (!second_code) ::kill(second.pid, SIGKILL);
  const std::string second_err = read_all(second.err_fd);
  ASSERT_TRUE(second_code.has_value()) << "a second start kept running";
  EXPECT_EQ(*second_code, 1);
  EXPECT_NE(second_err.find("vessamark is already running (process " + std::to_string(child.pid) + ")"), std::string::npos)
      << second_err;
  if (window) close_window(window);
  auto code = wait_exit(child.pid, std::chrono::seconds(10));
  if (!code) ::kill(child.pid, SIGKILL);
  read_all(child.err_fd);
}

}  // namespace
