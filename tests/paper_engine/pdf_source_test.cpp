// Downloading a paper's PDF: lengths, chunked bodies, failing statuses, the size and stall limits,
// cancel, and the schemes a request may use.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "paper_engine/pdf_source.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;

namespace {

// Serves one route per kind of answer and calls jobs::download directly on the test's thread.
// Fetches within a test write to the same target, so a check for a missing file needs the old one
// removed first.
class PdfDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_root();
    web.server.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(20000, 'a'), "application/pdf");
    });
    web.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called with the count of bytes sent so far: offsets 0, 1000 and 2000 each
      // send a block and 3000 ends the body, so 3000 bytes arrive without an announced length.
      res.set_chunked_content_provider("application/pdf", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        sink.write(std::string(1000, 'c').data(), 1000);
        return true;
      });
    });
    web.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    web.server.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    web.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/pdf"); });
    web.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/pdf", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("start", 5);
          return true;
        }
        // Longer than the one second stall limit used with this route, so the download has to give
        // up after the first five bytes.
        std::this_thread::sleep_for(4s);
        sink.done();
        return true;
      });
    });
    web.server.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
  }

  struct Run {
    vessa::core::Status status;
    std::vector<std::string> progress;
  };
  Run fetch(const std::string& url, jobs::DownloadLimits limits = {}, bool cancelled = false) {
    EventLog log;
    jobs::Job job;
    job.id = "dl";
    job.emit = log.sink();
    // Set before the download starts, so a cancelled run finds the flag already raised.
    job.cancel->store(cancelled);
    Run run{jobs::download(url, target(), job, limits), {}};
    run.progress = log.progress();
    return run;
  }
  fs::path target() const { return temp / "original.pdf"; }

  LoopbackServer web;
  TempDir temp;
};

}  // namespace

TEST_F(PdfDownload, BodiesArriveWithTheirProgress) {
  auto sized = fetch(web.url("/sized"));
  ASSERT_TRUE(sized.status) << sized.status.error();
  EXPECT_EQ(fs::file_size(target()), 20000u);
  ASSERT_FALSE(sized.progress.empty());
  EXPECT_EQ(sized.progress.back(), "download 20000/20000");

  auto chunked = fetch(web.url("/chunked"));
  ASSERT_TRUE(chunked.status) << chunked.status.error();
  // The target held 20000 bytes from the fetch before, so equality also shows that the old content
  // is gone.
  EXPECT_EQ(slurp(target()), std::string(3000, 'c'));
  for (const auto& p : chunked.progress) EXPECT_TRUE(p.ends_with("/0")) << "no length, no total: " << p;

  auto empty = fetch(web.url("/empty"));
  ASSERT_TRUE(empty.status);
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(fs::file_size(target()), 0u);
  EXPECT_TRUE(empty.progress.empty());
}

TEST_F(PdfDownload, FailuresHaveTheirTexts) {
  struct Case {
    std::string url;
    jobs::DownloadLimits limits;
    bool cancelled;
    std::string error;
  };
  // The body of /sized is 20000 bytes, so a limit of 19999 is passed by one byte. The expected
  // texts name 150 MB and 60 seconds even under the smaller limits given here.
  const Case cases[] = {
      {web.url("/missing"), {}, false, "下载 PDF 失败：HTTP status client error (404 Not Found)"},
      {web.url("/broken"), {}, false, "下载 PDF 失败：HTTP status server error (503 Service Unavailable)"},
      {web.url("/sized"), {19999, 60s}, false, "这份 PDF 超过 150 MB 的上限"},
      {web.url("/sized"), {}, true, "已取消"},
      {web.url("/stall"), {jobs::kPdfLimit, 1s}, false, "下载 PDF 中断：60 秒没有收到数据"},
  };
  for (const auto& c : cases) {
    fs::remove(target());
    auto run = fetch(c.url, c.limits, c.cancelled);
    ASSERT_FALSE(run.status) << c.url;
    EXPECT_EQ(run.status.error(), c.error) << c.url;
    // Only an error status is held to leaving no file; for a cancel, a limit or a stall the target
    // is not checked.
    if (c.error.starts_with("下载 PDF 失败：HTTP")) {
      EXPECT_FALSE(fs::exists(target())) << "no file for an error status";
    }
  }
  // At the limit exactly the download completes.
  auto exact = fetch(web.url("/sized"), {20000, 60s});
  EXPECT_TRUE(exact.status);
}

TEST_F(PdfDownload, OnlyWebAddressesAndNoTokenInTheText) {
  struct Case {
    std::string url;
    std::string error_start;
  };
  // The first two addresses are unusable as given. The third starts as a web address and turns
  // into a file one by redirect, so the scheme rule has to hold after a redirect too.
  const Case cases[] = {
      {"file:///etc/passwd", "下载 PDF 失败："},
      {"not a url", "下载 PDF 失败："},
      {web.url("/redirect-file"), "下载 PDF 失败："},
  };
  for (const auto& c : cases) {
    fs::remove(target());
    auto run = fetch(c.url);
    ASSERT_FALSE(run.status) << c.url;
    EXPECT_TRUE(run.status.error().starts_with(c.error_start)) << run.status.error();
    EXPECT_FALSE(fs::exists(target()) && fs::file_size(target()) > 0) << c.url;
  }
  // No server is expected on this port, so the connection fails and gives an error text. The query
  // part of the address must not be repeated in it.
  auto secret = fetch("http://127.0.0.1:1/paper.pdf?token=s3cr3t");
  ASSERT_FALSE(secret.status);
  EXPECT_EQ(secret.status.error().find("s3cr3t"), std::string::npos) << secret.status.error();
}
