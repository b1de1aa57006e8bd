// The artefact server: token, routes, byte ranges and the asset base, asked over real HTTP.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "core/http.hpp"
#include "engine_fixture.hpp"
#include "paper_engine/server.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
namespace http = vessa::core::http;

namespace {

// What the server tests share: `base` is the address with the token as its last segment and no
// slash at the end, so each test appends a path such as "/health". `dir` is the stored folder of
// the paper "srv", used to compare answers with the bytes on disk.
struct Fixture {
  std::string base;
  std::string token;
  fs::path dir;
};

// One paper with a 1000-byte PDF, an empty PDF stand-in and files with the placeholder.
const Fixture& fixture() {
  // Built once, at the first call, and shared by the tests of this program. A test that needs
  // other content therefore writes a paper of its own ("odd", "styled") instead of changing "srv".
  static const Fixture f = [] {
    Fixture out;
    out.dir = store_paper("srv");
    std::string pdf(1000, 'x');
    // The letters cycle with period 26, so a slice shifted by one byte no longer matches: byte 0
    // is 'a', byte 100 is 'w' (100 % 26 = 22).
    for (int i = 0; i < 1000; ++i) pdf[i] = static_cast<char>('a' + i % 26);
    spit(out.dir / "original.pdf", pdf);
    // Zero bytes long, for the range that no file of size 0 can satisfy.
    spit(out.dir / "bilingual.pdf", "");
    spit(out.dir / "structure.json", R"({"img":"{{PAPER_ASSET_BASE}}/assets/f.png"})");
    spit(out.dir / "blocks.json", R"([{"src":"{{PAPER_ASSET_BASE}}"}])");
    // "meta.json" and "docling.json" really exist in the folder, so their 404 in the route table
    // comes from the route and not from a missing file. The same holds for "assets/.hidden" below.
    spit(out.dir / "meta.json", store::PaperMeta{}.to_json());
    spit(out.dir / "docling.json", "{}");
    spit(out.dir / "assets" / "f.png", "PNG");
    spit(out.dir / "assets" / ".hidden", "secret");
    out.base = *server::base_url();
    out.token = out.base.substr(out.base.rfind('/') + 1);
    return out;
  }();
  return f;
}

// Answers with an error status such as 404 still count as answers here; just a failed exchange is
// reported. That failure does not stop the test: the caller gets a default Response and goes on to
// its own comparisons.
http::Response get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& method = "GET") {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  auto answer = http::send(request);
  EXPECT_TRUE(answer) << url << ": " << (answer ? "" : answer.error());
  return answer ? *answer : http::Response{};
}

// A request target sent exactly as written, which URL-aware clients would rewrite.
std::string raw_request(const std::string& base, const std::string& target) {
  auto port = std::stoi(base.substr(base.rfind(':') + 1, base.rfind('/') - base.rfind(':') - 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  // Reads until the peer closes the connection or recv fails, so this helper relies on the server
  // closing after its answer; a connection kept open would leave it waiting here.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Only the status line is kept. Without a line break `find` gives npos and the whole text comes
  // back, which for no answer at all is the empty string.
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

TEST(PaperServer, RoutesBehindTheToken) {
  const auto& f = fixture();
  ASSERT_TRUE(f.base.starts_with("http://127.0.0.1:"));
  ASSERT_EQ(f.token.size(), 26u);
  std::string wrong = f.token;
  // The replacement depends on the character found, so the token is sure to differ while its
  // length stays the same.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  // Scheme, host and port without the token, for addresses with a wrong token or none.
  const std::string root = f.base.substr(0, f.base.rfind('/'));
  struct Case {
    std::string url;
    long status;
    std::string body;
  };
  // Doubled and trailing slashes are accepted, but the token must match as a whole: one letter
  // more is refused. Refusals are 404 with an empty body, whether the token, the paper or the file
  // name is at fault. "blocks.json" goes out with its placeholder untouched, while "source.html"
  // and "structure.json" get the asset base filled in.
  const Case cases[] = {
      {f.base + "/health", 200, "ok"},
      {f.base + "/health/", 200, "ok"},
      {f.base + "//health", 200, "ok"},
      {root + "/" + wrong + "/health", 404, ""},
      {root + "/" + f.token + "x/health", 404, ""},
      {root + "/health", 404, ""},
      {f.base + "/paper/srv/meta.json", 404, ""},
      {f.base + "/paper/srv/docling.json", 404, ""},
      {f.base + "/paper/srv/blocks.json", 200, R"([{"src":"{{PAPER_ASSET_BASE}}"}])"},
      {f.base + "/paper/srv/source.html?x=1", 200, "<html><img src=\"" + f.base + "/paper/srv/assets/a.png\"></html>"},
      {f.base + "/paper/srv/structure.json", 200, R"({"img":")" + f.base + R"(/paper/srv/assets/f.png"})"},
      {f.base + "/paper/srv/assets/f.png", 200, "PNG"},
      {f.base + "/paper/srv/assets/.hidden", 404, ""},
      {f.base + "/paper/srv/assets/a..b.png", 404, ""},
      {f.base + "/paper/srv/assets/missing.png", 404, ""},
      {f.base + "/paper/nothing/source.html", 404, ""},
      {f.base + "/paper/srv", 404, ""},
  };
  for (const auto& c : cases) {
    auto answer = get(c.url);
    EXPECT_EQ(answer.status, c.status) << c.url;
    EXPECT_EQ(answer.body, c.body) << c.url;
  }
  // The key segment is not percent-decoded; "#" ends the path like "?".
  EXPECT_EQ(raw_request(f.base, "/" + f.token + "/paper/srv/source.html#top"), "HTTP/1.1 200 OK");
  // The key is stored with its percent sign, which the key rule turns into '_'. Had the server
  // decoded "%20" to a space, the rule would drop the space and look in "mypaper", where nothing
  // is stored.
  spit(*store::paper_dir("my%20paper") / "blocks.json", "[]");
  EXPECT_EQ(*store::paper_dir("my%20paper"), store::root() / "papers" / "my_20paper");
  EXPECT_EQ(raw_request(f.base, "/" + f.token + "/paper/my%20paper/blocks.json"), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_request(f.base, "/" + f.token + "/paper/srv/assets/x\\y.png"), "HTTP/1.1 404 Not Found");
}

TEST(PaperServer, RangesOnAThousandBytePdf) {
  const auto& f = fixture();
  const std::string pdf = f.base + "/paper/srv/original.pdf";
  const std::string all = slurp(f.dir / "original.pdf");
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", all.substr(0, 100)},
      {"bytes=900-", 206, "bytes 900-999/1000", all.substr(900)},
      {"bytes=0-5000", 206, "bytes 0-999/1000", all},
      {"bytes=+5-+6", 206, "bytes 5-6/1000", all.substr(5, 2)},
      {"bytes=-100", 416, "bytes */1000", ""},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5-2", 416, "bytes */1000", ""},
      {"bytes=0-1,5-9", 416, "bytes */1000", ""},
      {"items=0-5", 416, "bytes */1000", ""},
      {"Bytes=0-5", 416, "bytes */1000", ""},
      {"bytes=5", 416, "bytes */1000", ""},
  };
  for (const auto& c : cases) {
    // The header name is matched without regard to case, unlike the unit in its value: "Bytes=0-5"
    // is among the refused ranges.
    auto answer = get(pdf, {{"rAnGe", c.range}});
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
    // The length is that of the piece sent, 100 for "bytes=0-99", and "0" for a refused range.
    EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size())) << c.range;
  }
  // An empty file has no byte 0, so even an open range from the start cannot be satisfied.
  auto empty = get(f.base + "/paper/srv/bilingual.pdf", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("content-range"), "bytes */0");

  // A range of the reader HTML gets the asset base within its own bytes; the range names the stored ones.
  auto part = get(f.base + "/paper/srv/source.html", {{"Range", "bytes=10-40"}});
  EXPECT_EQ(part.status, 206);
  const std::string stored = slurp(f.dir / "source.html");
  EXPECT_EQ(part.header("content-range"), "bytes 10-40/" + std::to_string(stored.size()));
  // In the stored page the placeholder takes the 20 bytes 16 to 35, so bytes 10-40 are ` src="`,
  // the placeholder and "/asse". The placeholder is filled in after the cut, which makes the body
  // longer than the 31 bytes that Content-Range names.
  EXPECT_EQ(part.body, " src=\"" + f.base + "/paper/srv/asse");
}

TEST(PaperServer, HeadersOfEveryAnswer) {
  const auto& f = fixture();
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string type;
    bool accept_ranges;
    bool csp;
  };
  // The CORS, cache and nosniff headers are expected on errors and on the OPTIONS answer too.
  // Accept-Ranges is announced for the PDF alone and the content policy for the HTML page alone.
  // OPTIONS is answered with 204 even for a path that has no route.
  const Case cases[] = {
      {"GET", "/paper/srv/original.pdf", 200, "application/pdf", true, false},
      {"HEAD", "/paper/srv/original.pdf", 200, "application/pdf", true, false},
      {"GET", "/paper/srv/source.html", 200, "text/html; charset=utf-8", false, true},
      {"GET", "/paper/srv/structure.json", 200, "application/json; charset=utf-8", false, false},
      {"GET", "/paper/srv/assets/f.png", 200, "image/png", false, false},
      {"OPTIONS", "/anything", 204, "text/plain; charset=utf-8", false, false},
      {"POST", "/health", 405, "text/plain; charset=utf-8", false, false},
      {"GET", "/nowhere", 404, "text/plain; charset=utf-8", false, false},
  };
  for (const auto& c : cases) {
    auto answer = get(f.base + c.path, {}, c.method);
    const std::string what = c.method + " " + c.path;
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.header("content-type"), c.type) << what;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << what;
    EXPECT_EQ(answer.header("access-control-allow-headers"), "Range, Content-Type") << what;
    EXPECT_EQ(answer.header("access-control-expose-headers"), "Content-Range, Accept-Ranges, Content-Length") << what;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << what;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(answer.header("accept-ranges").has_value(), c.accept_ranges) << what;
    EXPECT_EQ(answer.header("content-security-policy").has_value(), c.csp) << what;
    if (c.csp) {
      EXPECT_EQ(answer.header("content-security-policy"),
                "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    }
  }
  // HEAD must announce the full size without sending a byte of it.
  auto head = get(f.base + "/paper/srv/original.pdf", {}, "HEAD");
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());
}

TEST(PaperServer, AnUnreadableFileIsAnErrorNotAnEmptyPage) {
  const auto& f = fixture();
  // A regular file by its metadata whose reading fails, whoever runs the test.
  const fs::path odd = *store::paper_dir("odd");
  fs::create_directories(odd);
  // create_symlink throws when the name is taken, so the paper "odd" must not hold an
  // "original.pdf" yet.
  fs::create_symlink("/proc/self/mem", odd / "original.pdf");
  auto answer = get(f.base + "/paper/odd/original.pdf");
  // The failed read has to show as a status; a 200 with no bytes would look like an empty
  // document.
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.empty());
}

TEST(PaperServer, AnIdleClientDoesNotBlockOthersForever) {
  const auto& f = fixture();
  // stoi stops at the first character that is no digit, so the "/TOKEN" behind the port needs no
  // cutting.
  auto port = std::stoi(f.base.substr(f.base.rfind(':') + 1));
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The idle connection must stand before the clock starts and never sends a byte. Without it the
  // timing below would prove nothing, hence the ASSERT.
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(f.base + "/health").status, 200);
  // The server may spend some time on the silent client, but the second one has to be answered
  // within this bound. The steady clock keeps changes of the wall clock out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ::close(idle);
}

namespace {

// The reader page is served with its stylesheet in the head, in the palette the window asks for; the
// stored page, a page without a head and a byte range stay exactly as stored.
TEST(PaperServer, ReaderPageIsServedStyledInTheAskedTheme) {
  const auto& f = fixture();
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>T</title></head>\n<body>"
      "<table class=\"ltx_tabular\"></table></body>\n</html>\n";
  auto dir = store::paper_dir("styled");
  ASSERT_TRUE(dir);
  // The page alone is written: the route serves it without a "meta.json" beside it.
  spit(*dir / "source.html", page);
  struct Case {
    std::string query;
    bool dark_root;        // the root element carries the dark marker
    bool follows_system;   // the palette follows the system's preference
  };
  // With no theme named, the palette is left to the system's preference; a named theme fixes it,
  // and dark also marks the root element. The last query puts another parameter first, so the
  // theme has to be found at any place in the query.
  for (const Case& c : {Case{"", false, true}, Case{"?theme=light", false, false}, Case{"?x=1&theme=dark", true, false}}) {
    auto answer = get(f.base + "/paper/styled/source.html" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query;
    const auto style = answer.body.find("<style>");
    ASSERT_NE(style, std::string::npos) << c.query;
    // The style must come before the end of the head, not merely somewhere in the page.
    EXPECT_LT(style, answer.body.find("</head>")) << c.query;
    EXPECT_NE(answer.body.find(".ltx_tabular{"), std::string::npos) << "tables get rules: " << c.query;
    EXPECT_EQ(answer.body.find("data-reader-theme=\"dark\"") != std::string::npos, c.dark_root) << c.query;
    EXPECT_EQ(answer.body.find("prefers-color-scheme") != std::string::npos, c.follows_system) << c.query;
    EXPECT_NE(answer.body.find("<title>T</title>"), std::string::npos);
  }
  // The styling happens on the way out; the file on disk keeps its bytes.
  EXPECT_EQ(slurp(*dir / "source.html"), page);
  auto part = get(f.base + "/paper/styled/source.html?theme=dark", {{"Range", "bytes=0-14"}});
  EXPECT_EQ(part.status, 206);
  // Bytes 0 to 14 are the 15 characters of "<!DOCTYPE html>", taken from the stored page although
  // a theme was asked for.
  EXPECT_EQ(part.body, page.substr(0, 15));
}

}  // namespace
