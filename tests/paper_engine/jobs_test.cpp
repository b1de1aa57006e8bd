// The job runner: one job at a time, cancel reaching the child, the process driver's texts, the
// worker's progress lines and a stored paper's view.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/http.hpp"
#include "engine_fixture.hpp"
#include "paper_engine/jobs.hpp"
#include "paper_engine/server.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
using vessa::core::OrderedJson;

namespace {

jobs::Job lone_job() {
  jobs::Job job;
  job.id = "test";
  return job;
}

vessa::core::Status run_sh(const jobs::Job& job, const std::string& script, std::vector<std::string>* lines = nullptr,
                           std::optional<std::string> input = std::nullopt) {
  return jobs::run_process(job, {"/bin/sh", "-c", script}, input, [&](std::string_view line) {
    if (lines) lines->emplace_back(line);
  });
}

// A job whose child sleeps until it is killed.
std::string start_sleeper(EventLog& log, const std::string& script = "sleep 30") {
  auto id = jobs::spawn(log.sink(), [script](const jobs::Job& job) -> vessa::core::Result<std::optional<jobs::PaperView>> {
    auto ran = run_sh(job, script);
    if (!ran) return vessa::core::fail(ran.error());
    return std::optional<jobs::PaperView>{};
  });
  EXPECT_TRUE(id) << (id ? "" : id.error());
  return id ? *id : "";
}

void wait_for_child(const std::string&) {
  // The child is in its slot once the shell has had a moment to start.
  std::this_thread::sleep_for(200ms);
}

}  // namespace

TEST(PaperJobs, ProgressLinesNeedTwoUnsignedNumbers) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> parsed;
  };
  const Case cases[] = {
      {"P 3 10", std::make_pair(3u, 10u)},
      {"P +3 +10", std::make_pair(3u, 10u)},
      {"P 18446744073709551615 1", std::make_pair(UINT64_MAX, 1u)},
      {"P 18446744073709551616 1", std::nullopt},
      {"P 3", std::nullopt},
      {"P 3 10 x", std::nullopt},
      {"P -1 5", std::nullopt},
      {"P 3  10", std::nullopt},
      {"P  3 10", std::nullopt},
      {"D", std::nullopt},
      {"p 3 10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::parse_progress_line(c.line), c.parsed) << c.line;
}

TEST(PaperJobs, ProcessDriverAnswersWithTheChildsLastErrorLine) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"echo out; exit 0", ""},
      {"echo boom >&2; echo >&2; exit 1", "boom"},
      {"printf '  first\\n  last words  \\n\\n' >&2; exit 3", "  last words  "},
      {"exit 1", "/bin/sh 意外退出"},
      {"kill -9 $$", "/bin/sh 意外退出"},
  };
  for (const auto& c : cases) {
    auto ran = run_sh(lone_job(), c.script);
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << c.script << ": " << ran.error();
    } else {
      ASSERT_FALSE(ran) << c.script;
      EXPECT_EQ(ran.error(), c.error) << c.script;
    }
  }
  auto missing = jobs::run_process(lone_job(), {"/no/such/program"}, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法启动 /no/such/program：No such file or directory")) << missing.error();
}

TEST(PaperJobs, ProcessDriverHandsOverEveryLineAndFeedsStandardInput) {
  std::vector<std::string> lines;
  // CR LF endings, a line that is not UTF-8, lines after it, a last line without its end.
  auto ran = run_sh(lone_job(), "printf 'a\\r\\nb\\377c\\nd\\n'; cat; printf tail", &lines, std::string("in1\nin2\n"));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\xEF\xBF\xBD" "c", "d", "in1", "in2", "tail"}));
}

TEST(PaperJobs, NoisyChildNeverHangsTheDriver) {
  // Far more than a pipe holds on both streams, with a bad byte early in each.
  std::vector<std::string> lines;
  auto ran = run_sh(lone_job(),
                    "printf '\\377\\n' >&2; printf '\\377\\n'; i=0; while [ $i -lt 3000 ]; do "
                    "echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&2; "
                    "echo 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy'; i=$((i+1)); done; "
                    "echo final >&2; exit 2",
                    &lines);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "final");
  EXPECT_EQ(lines.size(), 3001u);
}

TEST(PaperJobs, OneJobAtATimeAndCancelKillsItsChild) {
  engine_root();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(jobs::cancel().error(), "没有正在进行的任务");
  EventLog log;
  // The child starts a grandchild that keeps the output open: the kill must reach both.
  const std::string id = start_sleeper(log, "sleep 30 & sleep 30");
  ASSERT_EQ(id.size(), 26u);
  EXPECT_TRUE(jobs::busy());
  auto second = jobs::spawn(log.sink(), [](const jobs::Job&) { return vessa::core::Result<std::optional<jobs::PaperView>>{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有一个解析任务在进行，等它结束或者先取消");

  wait_for_child(id);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs::cancel());
  EXPECT_TRUE(jobs::cancel()) << "a second cancel during the same job succeeds";
  // Well before the 30 s the sleepers would last if the kill missed either; the bound leaves room
  // for a loaded machine.
  OrderedJson done = log.wait_done(id, 25s);
  ASSERT_FALSE(done.is_null()) << "no done event";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(done.dump(), OrderedJson::parse(R"({"jobId":")" + id + R"(","ok":false,"error":"已取消","paper":null})").dump());
  ASSERT_TRUE(wait_idle());

  // The slot is free again, and a body's own success is reported with a null paper.
  auto next = jobs::spawn(log.sink(), [](const jobs::Job&) { return vessa::core::Result<std::optional<jobs::PaperView>>{std::nullopt}; });
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(log.wait_done(*next)["ok"], true);
  ASSERT_TRUE(wait_idle());
  int dones = 0;
  for (const auto& e : log.events()) dones += e.name == "paper-engine-done";
  EXPECT_EQ(dones, 2);
}

TEST(PaperJobs, WorkerLinesBecomeParseProgress) {
  engine_root();
  ASSERT_TRUE(wait_idle());
  TempDir temp;
  // A stand-in worker: prints its progress protocol and fails like the real one does.
  const fs::path fake = temp / "worker.sh";
  spit(fake, "#!/bin/sh\n[ \"$1\" = --paper-engine-worker ] || exit 9\necho 'P 1 3'\necho 'P 3'\necho 'P 3 3'\necho D\n"
             "echo \"$2 $3\" >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VESSA_PAPER_WORKER", fake.c_str(), 1);
  EventLog log;
  auto id = jobs::spawn(log.sink(), [](const jobs::Job& job) -> vessa::core::Result<std::optional<jobs::PaperView>> {
    auto ran = jobs::worker(job, {"map", "x"});
    if (!ran) return vessa::core::fail(ran.error());
    return std::optional<jobs::PaperView>{};
  });
  ASSERT_TRUE(id);
  OrderedJson done = log.wait_done(*id);
  ::setenv("VESSA_PAPER_WORKER", VESSA_BINARY_DIR "/vessa-desktop", 1);
  EXPECT_EQ(done["error"], "map x");
  EXPECT_EQ(log.progress(), (std::vector<std::string>{"parse 1/3", "parse 3/3"}));
  ASSERT_TRUE(wait_idle());
}

// Without a worker named, a job runs the worker program from the running program's folder (the
// tests' own folder here): never the running program itself, which for this test program would be
// the whole test run started again.
TEST(PaperJobs, WorkerProgramBesideTheRunningOneServesTheJob) {
  engine_root();
  ::unsetenv("VESSA_PAPER_WORKER");
  auto ran = jobs::worker(lone_job(), {"convert"});
  ::setenv("VESSA_PAPER_WORKER", VESSA_BINARY_DIR "/vessa-desktop", 1);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("用法：--paper-engine-worker parse")) << ran.error();
}

TEST(PaperJobs, ViewOfAStoredPaper) {
  engine_root();
  const std::string blocks =
      R"([{"id":"b1","type":"img","text":"","src":"{{PAPER_ASSET_BASE}}/assets/fig 1.png"},{"id":"b2","type":"p","text":"x","src":"plain.png"},{"id":"b3","type":"p","text":"{{PAPER_ASSET_BASE}}"}])";
  fs::path dir = store_paper("My Paper", blocks);
  auto base = server::base_url();
  ASSERT_TRUE(base) << base.error();

  // Asked with another form of the key: the addresses name the folder's own key.
  auto view = jobs::view(" My Paper ");
  ASSERT_TRUE(view) << view.error();
  const std::string paper_base = *base + "/paper/MyPaper";
  EXPECT_EQ(view->key, " My Paper ");
  EXPECT_EQ(view->html_url, paper_base + "/source.html");
  EXPECT_EQ(view->structure_url, paper_base + "/structure.json");
  EXPECT_EQ(view->pdf_url, paper_base + "/original.pdf");
  EXPECT_EQ(view->bilingual_url, std::nullopt);
  EXPECT_EQ(view->blocks[0].src, paper_base + "/assets/fig 1.png");
  EXPECT_EQ(view->blocks[1].src, "plain.png");
  EXPECT_EQ(view->blocks[2].text, "{{PAPER_ASSET_BASE}}") << "only src is resolved";
  OrderedJson json = jobs::to_json(*view);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "meta", "htmlUrl", "structureUrl", "pdfUrl", "bilingualUrl",
                                            "bilingualPath", "blocks"}));
  EXPECT_TRUE(json["bilingualPath"].is_null());

  // The view's address loads from the artefact server.
  vessa::core::http::Request get;
  get.url = view->html_url;
  auto page = vessa::core::http::send(get);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html><img src=\"" + paper_base + "/assets/a.png\"></html>");

  spit(dir / "bilingual.pdf", "%PDF");
  view = jobs::view("MyPaper");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->bilingual_url, paper_base + "/bilingual.pdf");
  EXPECT_EQ(view->bilingual_path, (dir / "bilingual.pdf").string());

  struct Broken {
    std::string blocks;  // empty: no file
    std::string error_start;
  };
  const Broken broken[] = {
      {"", "No such file or directory"},
      {"{\"not\":\"a list\"}", "文本块读不出来："},
  };
  for (const auto& b : broken) {
    fs::remove(dir / "blocks.json");
    if (!b.blocks.empty()) spit(dir / "blocks.json", b.blocks);
    auto failed = jobs::view("MyPaper");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(b.error_start)) << failed.error();
  }
  EXPECT_EQ(jobs::view("never parsed").error(), "这份论文还没有在本机解析过");
}
