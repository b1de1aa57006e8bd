// The parse job end to end in this process: the real worker program, a loopback stand-in for the
// remote service and for a PDF host, the store swap and the events.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "desktop_shell/base/settings.hpp"
#include "engine_fixture.hpp"
#include "paper_engine/engine_settings.hpp"
#include "paper_engine/parse_job.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
using vessa::core::OrderedJson;

namespace {

// Read during static initialisation, before any test runs. It is spliced unparsed into the result
// body below, so it has to be one complete JSON value.
const std::string kDocument = slurp(VESSA_SOURCE_DIR "/tests/fixtures/paper/realistic/docling.json");

// The remote service answering every upload with the fixture document at once.
class InstantService {
 public:
  // One conversion uses the first three routes in turn: the upload answers with task t1, the poll
  // reports success at the first ask, and the result wraps the fixture. The last two stand in for
  // the host a PDF is fetched from.
  InstantService() {
    web.server.Post("/v1/convert/file/async", [this](const httplib::Request&, httplib::Response& res) {
      ++uploads;
      res.set_content(R"({"task_id":"t1"})", "application/json");
    });
    web.server.Get("/v1/status/poll/t1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"task_status":"success"})", "application/json");
    });
    web.server.Get("/v1/result/t1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"document":{"json_content":)" + kDocument + "}}", "application/json");
    });
    web.server.Get("/paper.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(text_pdf("Remote", {"body"}), "application/pdf");
    });
    web.server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not found</html>", "text/html");
    });
  }
  LoopbackServer web;
  std::atomic<int> uploads{0};
};

// Each test gets its own service, event log and temporary folder, but the store, the settings file
// and the single job slot are shared by the process. SetUp therefore waits for an earlier job to
// end before it points the settings at this test's service.
class ParseJob : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_root();
    ASSERT_TRUE(wait_idle());
    settings::Settings s;
    s.engine = "docling-serve";
    s.docling_serve_url = service.web.url();
    ASSERT_TRUE(settings::save(s));
  }
  // Without this, later code would read the address of a service that stops with the fixture. The
  // error code overload keeps a file already gone from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove(store::root() / "settings.json", ec);
  }
  // Runs a job to its done event.
  OrderedJson run(const std::string& key, const jobs::PdfSource& source, bool force = true) {
    auto started = jobs::parse(log.sink(), key, source, force);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // There are two ways to have no job: the outer result fails when the request is refused, and
    // the inner optional is empty when a stored paper is kept. The caller then gets a null value,
    // whose "ok" does not equal true.
    if (!started || !*started) return nullptr;
    OrderedJson done = log.wait_done(**started);
    // The done event is not taken as the end of the job; until the process is idle, a following
    // parse could still be refused as busy.
    EXPECT_TRUE(wait_idle());
    return done;
  }
  // Folders of an unfinished store swap, known by their prefix. An empty answer means nothing was
  // left behind, whether the job converted or was refused.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(store::root() / "papers")) {
      auto name = entry.path().filename().string();
      if (name.starts_with(".staging-") || name.starts_with(".previous-")) out.push_back(name);
    }
    return out;
  }

  InstantService service;
  EventLog log;
  TempDir temp;
};

}  // namespace

TEST_F(ParseJob, RemoteEngineStoresThePaperWithItsSource) {
  const fs::path pdf = temp / "paper.pdf";
  spit(pdf, text_pdf("Paper", {"text"}));
  OrderedJson done = run("remote-one", {jobs::PdfSource::Kind::Path, pdf.string()});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_TRUE(done["error"].is_null());
  const OrderedJson& paper = done["paper"];
  EXPECT_EQ(paper["key"], "remote-one");
  EXPECT_EQ(paper["meta"]["engine"], "docling-serve");
  EXPECT_EQ(paper["meta"]["source"], pdf.string());
  const auto size = std::to_string(fs::file_size(pdf));
  // A local file counts as downloaded in one step: 900 bytes report download 900/900. The full
  // list is compared, so an extra progress event fails too.
  EXPECT_EQ(log.progress(), (std::vector<std::string>{"download " + size + "/" + size, "remote 0/0"}));
  const fs::path dir = *store::paper_dir("remote-one");
  for (const char* file : {"source.html", "blocks.json", "meta.json", "docling.json", "original.pdf"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }
  EXPECT_EQ(slurp(dir / "original.pdf"), slurp(pdf));
  EXPECT_TRUE(leftovers().empty());

  // The view's page loads from the artefact server.
  vessa::core::http::Request get;
  get.url = paper["htmlUrl"].get<std::string>();
  auto page = vessa::core::http::send(get);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("{{PAPER_ASSET_BASE}}"), std::string::npos);

  // Stored and not forced: no job; forced: converted again into a fresh folder.
  auto again = jobs::parse(log.sink(), "remote-one", {jobs::PdfSource::Kind::Path, pdf.string()}, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // A file no conversion writes. It vanishes only if the forced run replaces the folder, and would
  // survive if new files were written over the old ones.
  spit(dir / "stale.txt", "from the earlier conversion");
  OrderedJson forced = run("remote-one", {jobs::PdfSource::Kind::Url, service.web.url("/paper.pdf")});
  ASSERT_EQ(forced["ok"], true) << forced.dump();
  EXPECT_FALSE(fs::exists(dir / "stale.txt"));
  EXPECT_EQ(forced["paper"]["meta"]["source"], service.web.url("/paper.pdf"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ParseJob, SourcesThatAreRefused) {
  const fs::path html = temp / "page.pdf";
  spit(html, "<html>an error page</html>");
  const fs::path late = temp / "late.pdf";
  // The PDF marker starts at offset 1000, and the case is still expected to convert.
  spit(late, std::string(1000, ' ') + "%PDF-1.4 after some garbage");
  const fs::path huge = temp / "huge.pdf";
  { std::ofstream(huge).close(); }
  // One byte over 150 * 1024 * 1024 = 157286400. The error still says 150 MB because the excess
  // vanishes when the size is given in whole megabytes.
  fs::resize_file(huge, 157286401);
  struct Case {
    jobs::PdfSource source;
    std::string error;  // empty: converted
  };
  const Case cases[] = {
      {{jobs::PdfSource::Kind::Path, html.string()}, "拿到的内容不是 PDF（文件已损坏，或者下载地址已失效）"},
      {{jobs::PdfSource::Kind::Url, service.web.url("/page.html")}, "拿到的内容不是 PDF（文件已损坏，或者下载地址已失效）"},
      {{jobs::PdfSource::Kind::Path, huge.string()}, "这份 PDF 太大（150 MB），超过 150 MB 的上限"},
      {{jobs::PdfSource::Kind::Path, ""}, ": No such file or directory (os error 2)"},
      {{jobs::PdfSource::Kind::Path, late.string()}, ""},
  };
  for (const auto& c : cases) {
    // The cases share one key, so a paper stored earlier goes first; otherwise the check that
    // nothing was stored could meet an old one.
    store::remove("refused");
    OrderedJson done = run("refused", c.source);
    if (c.error.empty()) {
      EXPECT_EQ(done["ok"], true) << done.dump();
      continue;
    }
    EXPECT_EQ(done["ok"], false) << c.source.text;
    EXPECT_EQ(done["error"], c.error) << c.source.text;
    EXPECT_TRUE(done["paper"].is_null());
    EXPECT_FALSE(store::load("refused")->has_value()) << "nothing stored";
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ParseJob, ChecksBeforeTheBusyCheck) {
  store_paper("stored");
  EventLog other;
  // Holds the job slot with a sleep far longer than the checks below need. It has its own log so
  // that its events stay apart from those of the calls under test.
  auto blocker = jobs::spawn(other.sink(), [](const jobs::Job& job) -> vessa::core::Result<std::optional<jobs::PaperView>> {
    auto ran = jobs::run_process(job, {"/bin/sleep", "30"}, std::nullopt, {});
    return std::optional<jobs::PaperView>{};
  });
  ASSERT_TRUE(blocker);
  // A stored paper is answered while another job runs; a forced one is refused as busy.
  auto stored = jobs::parse(log.sink(), "stored", {jobs::PdfSource::Kind::Path, "x.pdf"}, false);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  auto forced = jobs::parse(log.sink(), "stored", {jobs::PdfSource::Kind::Path, "x.pdf"}, true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "已有一个解析任务在进行，等它结束或者先取消");
  // A bad remote address is reported before the busy check too.
  settings::Settings s;
  s.engine = "docling-serve";
  s.docling_serve_url = "localhost:5001";
  ASSERT_TRUE(settings::save(s));
  auto bad = jobs::parse(log.sink(), "new", {jobs::PdfSource::Kind::Path, "x.pdf"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "解析服务的地址要以 http:// 或 https:// 开头");
  // Ends the sleep early. The waits that follow matter because the blocker reports to a log local
  // to this test, which must outlive the job.
  ASSERT_TRUE(jobs::cancel());
  other.wait_done(*blocker);
  ASSERT_TRUE(wait_idle());
}

TEST_F(ParseJob, BuiltinEngineConvertsInTheWorker) {
  ASSERT_TRUE(settings::save(settings::Settings{}));
  const fs::path pdf = temp / "builtin.pdf";
  spit(pdf, text_pdf("A Built In Title", {"1 Introduction", "The first paragraph of the paper."}));
  OrderedJson done = run("builtin-one", {jobs::PdfSource::Kind::Path, pdf.string()});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["paper"]["meta"]["engine"], "builtin");
  EXPECT_EQ(done["paper"]["meta"]["pages"], 1);
  EXPECT_EQ(done["paper"]["meta"]["source"], pdf.string());
  EXPECT_TRUE(fs::exists(*store::paper_dir("builtin-one") / "docling.json"));
  auto progress = log.progress();
  // Guards the fixed indexes below. The first, second and last events are pinned; what lies
  // between may vary.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_TRUE(progress[0].starts_with("download "));
  EXPECT_EQ(progress[1], "verify 0/1");
  EXPECT_EQ(progress.back(), "parse 1/1");
}

// The worker reads no settings: the job tells it the window's language, which the refusal of a
// PDF without any text is said in.
TEST_F(ParseJob, BuiltinRefusalIsSaidInTheWindowsLanguage) {
  ASSERT_TRUE(settings::save(settings::Settings{}));
  const fs::path pdf = temp / "blank.pdf";
  spit(pdf, text_pdf("", {}));
  struct Case { const char* language; const char* error; };
  const Case cases[] = {
      {"en-US", "Cannot convert this PDF: it has no text layer and no text could be recognised on its pages"},
      {"zh-CN", "无法解析这份 PDF：它没有文字层，页面上也识别不出文字"},
  };
  for (const auto& c : cases) {
    auto state = vessa::desktop_shell::read_shell_state_unscanned();
    ASSERT_TRUE(state) << state.error();
    state->preferences.language = c.language;
    ASSERT_TRUE(vessa::desktop_shell::write_shell_state(*state));
    OrderedJson done = run("blank", {jobs::PdfSource::Kind::Path, pdf.string()});
    EXPECT_EQ(done["ok"], false) << c.language;
    EXPECT_EQ(done["error"], c.error) << c.language;
  }
  auto written = vessa::desktop_shell::shell_state_path();
  ASSERT_TRUE(written);
  std::error_code ec;
  // Takes the last language written, zh-CN, away again so that it does not carry over into later
  // tests.
  fs::remove(*written, ec);
}
