// The converter's model files against an injected table and a loopback release host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/encoding.hpp"
#include "engine_fixture.hpp"
#include "paper_engine/model_files.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;

namespace {

// The text repeats every seven characters, so a piece written at the wrong offset shows up. For
// 'a', offset 10000 holds 'e' (10000 % 7 is 4), not the 'a' a restarted body would put there.
std::string bytes_of(char c, std::size_t n) {
  std::string out(n, c);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(c + i % 7);
  return out;
}

// Answers every request with 200 and the whole body, whatever range was asked (the server library
// used elsewhere in the tests always honours ranges).
class WholeFileHost {
 public:
  // Binds to port 0 so that the system picks a free port, then reads it back for url(). The socket
  // already listens before the thread starts, so a client may connect before accept() runs. One
  // connection is served, then the thread ends.
  explicit WholeFileHost(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down and no client ever came.
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // The request head may arrive in several pieces; it is complete at the blank line.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      auto at = head.find("Range: ");
      // Skips the 7 characters of "Range: " and stops at the line end, leaving for example
      // "bytes=10000-".
      if (at != std::string::npos) range_ = head.substr(at + 7, head.find("\r\n", at) - at - 7);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~WholeFileHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joining comes after the shutdown, which wakes a thread still blocked in accept(); the other
    // way round this would wait forever.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }
  // Read this only after the transfer has finished: the server thread stores the value before it
  // sends its answer, and no lock guards it.
  std::string range_asked() const { return range_; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::string range_;
  std::thread thread_;
};

// Gives each test a fresh folder, a loopback release host and a table of three files totalling
// 50500 bytes (30000 + 500 + 20000). Files on disk are built from the same contents map as the
// table's digests, so a test can write a correct, short or corrupted copy at will.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    contents = {{"layout.onnx", bytes_of('a', 30000)}, {"bbox.onnx", bytes_of('b', 500)}, {"bbox.onnx.data", bytes_of('c', 20000)}};
    const std::string tag(models::kModelTag);
    for (const auto& [asset, body] : contents) {
      // The handler owns a copy of the body, so later changes to the map do not alter what is
      // served. It always offers the whole body; the server library cuts out the requested range.
      host.server.Get("/rel/" + tag + "/" + asset, [this, body = body](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        if (!req.get_header_value("Range").empty()) ranges.push_back(req.get_header_value("Range"));
        res.set_content(body, "application/octet-stream");
      });
    }
    models::Catalog table;
    table.release_base = host.url("/rel");
    // Each row gives the path below the model folder, the asset name on the host, the exact size
    // and the digest. Path and asset name differ for the files in the subfolder.
    table.files = {
        {"layout.onnx", "layout.onnx", 30000, vessa::core::sha256_hex(contents["layout.onnx"])},
        // Upper-case expected digests are accepted.
        {"tableformer/bbox.onnx", "bbox.onnx", 500, upper(vessa::core::sha256_hex(contents["bbox.onnx"]))},
        {"tableformer/bbox.onnx.data", "bbox.onnx.data", 20000, vessa::core::sha256_hex(contents["bbox.onnx.data"])},
    };
    models::use_catalog(table);
    root = temp.path();
  }
  // The table is shared state outside the fixture, so it is reset before this test's host goes
  // away.
  void TearDown() override { models::use_catalog({}); }

  static std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  fs::path file(const std::string& rel) const { return models::model_dir(root) / rel; }
  // The flag is set before the transfer starts, so a cancelled call tests the early exit. The
  // total reported must be the whole table's size in every call, even when part of it is already
  // on disk.
  vessa::core::Status download(std::vector<std::uint64_t>* seen = nullptr, bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    return models::download(root, [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(total, 50500u);
      if (seen) seen->push_back(done);
    }, cancel);
  }
  vessa::core::Status ensure() {
    std::atomic<bool> cancel{false};
    return models::ensure(root, cancel);
  }

  std::map<std::string, std::string> contents;
  LoopbackServer host;
  TempDir temp;
  fs::path root;
  std::atomic<int> requests{0};
  std::vector<std::string> ranges;
};

}  // namespace

// A file counts only when it is a regular file of exactly the table's size. The one that is a byte
// short adds nothing, not 499 bytes, so the sum stays at 30000.
TEST_F(ModelFiles, StatusCountsCompleteFilesOnly) {
  EXPECT_EQ(models::total_bytes(), 50500u);
  auto empty = models::status(root);
  EXPECT_EQ(empty.downloaded_bytes, 0u);
  EXPECT_EQ(empty.missing, (std::vector<std::string>{"layout.onnx", "tableformer/bbox.onnx", "tableformer/bbox.onnx.data"}));
  EXPECT_EQ(ensure().error(), "解析模型还没有下载完整（缺 3 个文件）");

  spit(file("layout.onnx"), contents["layout.onnx"]);
  spit(file("tableformer/bbox.onnx"), contents["bbox.onnx"].substr(1));  // one byte short
  fs::create_directories(file("tableformer/bbox.onnx.data"));            // a folder in its place
  auto some = models::status(root);
  EXPECT_EQ(some.downloaded_bytes, 30000u);
  EXPECT_EQ(some.missing, (std::vector<std::string>{"tableformer/bbox.onnx", "tableformer/bbox.onnx.data"}));
  // The last extension is replaced rather than a new one appended.
  EXPECT_EQ(models::partial_path(file("tableformer/bbox.onnx.data")), file("tableformer/bbox.onnx.part"));
  EXPECT_EQ(models::partial_path(file("layout.onnx")), file("layout.part"));
}

TEST_F(ModelFiles, DownloadResumesAndVerifies) {
  // A partial file from an earlier attempt is resumed with a range request.
  spit(file("layout.part"), contents["layout.onnx"].substr(0, 10000));
  std::vector<std::uint64_t> seen;
  auto done = download(&seen);
  ASSERT_TRUE(done) << done.error();
  // Only the file with a partial copy is asked for by range; the other two are fetched from their
  // first byte.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=10000-"}));
  for (const auto& [rel, asset] : {std::pair{"layout.onnx", "layout.onnx"}, {"tableformer/bbox.onnx", "bbox.onnx"},
                                   {"tableformer/bbox.onnx.data", "bbox.onnx.data"}}) {
    EXPECT_EQ(slurp(file(rel)), contents[asset]) << rel;
  }
  EXPECT_FALSE(fs::exists(file("layout.part")));
  ASSERT_FALSE(seen.empty());
  // Progress starts at 0 although 10000 bytes are already there, and ends at 20000 + 500 + 20000 =
  // 40500.
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 50500u - 10000u) << "bytes of this run only";
  EXPECT_TRUE(models::status(root).missing.empty());

  // Verified by the download: the check needs every file complete but hashes none.
  spit(file("layout.onnx"), bytes_of('z', 30000));
  EXPECT_TRUE(ensure());
  fs::remove(file("layout.onnx"));
  EXPECT_EQ(ensure().error(), "解析模型还没有下载完整（缺 1 个文件）");
}

// A download skips a file that already has the right size and succeeds without hashing it. The
// check in ensure() then finds the wrong digest and deletes the file, so that the next download
// fetches it again.
TEST_F(ModelFiles, AKeptFileIsHashedBeforeTheFilesCountAsVerified) {
  spit(file("layout.onnx"), bytes_of('z', 30000));  // right size, wrong content
  ASSERT_TRUE(download());
  EXPECT_EQ(requests.load(), 2) << "the complete file is not fetched again";
  EXPECT_EQ(ensure().error(), "模型文件 layout.onnx 校验不通过，已删除，请重新下载");
  EXPECT_FALSE(fs::exists(file("layout.onnx")));
  ASSERT_TRUE(download());
  EXPECT_TRUE(ensure());
}

TEST_F(ModelFiles, BadTransfersKeepOrDropThePartialFile) {
  // A host that ignores the range (a 200 with the whole file) rewrites the partial file from its start.
  WholeFileHost whole(contents["layout.onnx"]);
  const fs::path partial = temp / "w.part";
  // If the answer were appended here, the file would hold 40000 bytes and begin with 'q'.
  spit(partial, std::string(10000, 'q'));
  std::atomic<bool> no{false};
  auto rewritten = models::fetch(whole.url(), partial, 30000, {}, no, 60s);
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(whole.range_asked(), "bytes=10000-");
  EXPECT_EQ(slurp(partial), contents["layout.onnx"]);

  // A partial file longer than the table size counts as complete, fails its digest and goes.
  for (const char* rel : {"layout.onnx", "tableformer/bbox.onnx", "tableformer/bbox.onnx.data"}) fs::remove(file(rel));
  // At 30005 bytes nothing is left to fetch, so the digest is what rejects the file. Deleting it
  // lets the next attempt start afresh instead of failing the same way again.
  spit(file("layout.part"), contents["layout.onnx"] + "extra");
  std::vector<std::uint64_t> seen;
  EXPECT_EQ(download(&seen).error(), "layout.onnx 下载后校验不通过，请重试");
  EXPECT_FALSE(fs::exists(file("layout.part")));
  EXPECT_EQ(seen.back(), 0u) << "progress set back";

  EXPECT_EQ(download(nullptr, true).error(), "已取消");
}

TEST_F(ModelFiles, FetchTexts) {
  host.server.Get("/short", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "x/y"); });
  host.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  host.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called again after the first two bytes and then sleeps for 4 s, well past
    // the 1 s limit the test passes to fetch().
    res.set_chunked_content_provider("x/y", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("ab", 2);
      std::this_thread::sleep_for(4s);
      sink.done();
      return true;
    });
  });
  struct Case {
    std::string path;
    bool cancelled;
    std::string error;
  };
  // The expected size is 10 bytes in each case. The stall text names 60 seconds although the limit
  // here is 1 s, so the wording does not follow the argument. The cancelled case has to stay last,
  // because the check after the loop looks at the partial file it leaves.
  const Case cases[] = {
      {"/short", false, "下载不完整（3 / 10 字节），请重试"},
      {"/gone", false, "HTTP status client error (404 Not Found)"},
      {"/stall", false, "下载中断：60 秒没有收到数据"},
      {"/short", true, "已取消"},
  };
  for (const auto& c : cases) {
    const fs::path partial = temp / "f.part";
    // Without this, a case would resume from the bytes the previous one left.
    fs::remove(partial);
    std::atomic<bool> cancel{c.cancelled};
    auto fetched = models::fetch(host.url(c.path), partial, 10, {}, cancel, 1s);
    ASSERT_FALSE(fetched) << c.path;
    EXPECT_EQ(fetched.error(), c.error) << c.path;
  }
  // What arrived before the stall stays for the next attempt.
  EXPECT_EQ(slurp(temp / "f.part").size(), 0u) << "the cancelled transfer wrote nothing";
  std::atomic<bool> cancel{false};
  ASSERT_FALSE(models::fetch(host.url("/stall"), temp / "s.part", 10, {}, cancel, 1s));
  EXPECT_EQ(slurp(temp / "s.part"), "ab");
  EXPECT_TRUE(models::digest_of(temp / "nothing").error().starts_with((temp / "nothing").string() + ": No such file"));
}

// The settings go into environment variables, which outlast this test. The paths are absolute and
// are set although the folder holds no model files. The thread count is held between 1 and 32: 0
// becomes 1, 100 becomes 32 and 8 stays.
TEST_F(ModelFiles, ConfigureNamesTheFilesAndClampsTheThreads) {
  models::configure(root, 0);
  EXPECT_EQ(std::string(std::getenv("DOCLING_LAYOUT_ONNX")), (fs::absolute(models::model_dir(root)) / "layout_heron_int8.onnx").string());
  EXPECT_EQ(std::string(std::getenv("DOCLING_TABLEFORMER_BBOX")),
            (fs::absolute(models::model_dir(root)) / "tableformer/bbox.onnx").string());
  EXPECT_STREQ(std::getenv("DOCLING_RS_PDF_THREADS"), "1");
  models::configure(root, 100);
  EXPECT_STREQ(std::getenv("DOCLING_RS_PDF_THREADS"), "32");
  models::configure(root, 8);
  EXPECT_STREQ(std::getenv("DOCLING_RS_PDF_THREADS"), "8");
}
