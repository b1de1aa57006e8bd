// The paper commands through the real dispatcher (vessa-invoke), with the real worker program and a
// loopback stand-in for the remote conversion service.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "paper_engine/engine_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using vessa::core::Json;
using vessa::core::OrderedJson;
using namespace paper_test;

struct InvokeRun {
  int code = -1;
  std::string out;
  std::vector<Json> events;  // in the order they were emitted
  std::string err;
};

class PaperInvoke : public ::testing::Test {
 protected:
  InvokeRun invoke(const std::string& command, const std::string& args = "{}",
             std::vector<std::pair<std::string, std::string>> env = {}) {
    vessa::core::process::Options options;
    options.set_env = {{"HOME", home.path().string()},
                       {"DBUS_SESSION_BUS_ADDRESS", ""},
                       {"VESSA_PAPER_WORKER", VESSA_BINARY_DIR "/vessa-desktop"}};
    for (auto& e : env) options.set_env.push_back(e);
    options.timeout = std::chrono::seconds(60);
    auto output = vessa::core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args}, options);
    EXPECT_TRUE(output);
    InvokeRun run;
    if (!output) return run;
    run.code = output->exit_code;
    run.out = output->out.substr(0, output->out.find_last_not_of('\n') + 1);
    run.err = output->err;
    std::size_t at = 0;
    while ((at = output->err.find("event ", at)) != std::string::npos) {
      auto end = output->err.find('\n', at);
      std::string line = output->err.substr(at + 6, end - at - 6);
      auto space = line.find(' ');
      Json event = Json::parse(line.substr(space + 1));
      event["event"] = line.substr(0, space);
      run.events.push_back(event);
      at = end;
    }
    return run;
  }
  std::vector<std::string> keys(const std::string& text) {
    std::vector<std::string> out;
    auto value = OrderedJson::parse(text);
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
    return out;
  }
  fs::path engine() const { return home.path() / "Library" / "Application Support" / "vessamark" / "paper-engine"; }

  TempDir home;
};

}  // namespace

TEST_F(PaperInvoke, SettingsReadAndConfigure) {
  auto read = invoke("desktop_paper_engine_settings");
  EXPECT_EQ(read.out, R"({"engine":"builtin","doclingServeUrl":"","doclingServeKey":"","babeldocCommand":"babeldoc"})");
  EXPECT_FALSE(fs::exists(engine() / "settings.json"));
  auto saved = invoke("desktop_paper_engine_configure", R"({"settings":{"babeldocCommand":"   ","x":1}})");
  EXPECT_EQ(saved.code, 0) << saved.out;
  EXPECT_EQ(saved.out, read.out);
  EXPECT_TRUE(fs::exists(engine() / "settings.json"));
  auto refused = invoke("desktop_paper_engine_configure", R"({"settings":{"engine":null}})");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.starts_with("\"invalid args `settings` for command `desktop_paper_engine_configure`")) << refused.out;
}

TEST_F(PaperInvoke, StatusAndTheSmallCommands) {
  auto status = invoke("desktop_paper_engine_status");
  ASSERT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(keys(status.out), (std::vector<std::string>{"ready", "modelsReady", "downloadedBytes", "totalBytes",
                                                        "runtimeAvailable", "babeldoc", "busy", "settings"}));
  Json s = Json::parse(status.out);
  EXPECT_EQ(s["modelsReady"], true) << "our converter needs no model files";
  EXPECT_EQ(s["totalBytes"], 0);
  EXPECT_EQ(s["babeldoc"], "probing");
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["ready"], s["runtimeAvailable"]);

  struct Case {
    std::string command;
    std::string args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"desktop_paper_engine_prepare", "{}", 0, "null"},
      {"desktop_paper_engine_cancel", "{}", 1, "\"没有正在进行的任务\""},
      {"desktop_paper_engine_get", R"({"key":"never"})", 0, "null"},
      {"desktop_paper_engine_forget", R"({"key":"never"})", 0, "null"},
      {"desktop_paper_engine_parse", R"({"request":{"key":"k"}})", 1, "\"没有给出 PDF 的来源\""},
      {"desktop_paper_engine_bilingual", R"({"key":"never","langOut":"zh"})", 1, "\"先解析这份 PDF，再生成双语版本\""},
      {"desktop_paper_engine_pick_pdf", "{}", 0, "null"},
  };
  for (const auto& c : cases) {
    auto run = invoke(c.command, c.args);
    EXPECT_EQ(run.code, c.code) << c.command << " " << run.out << run.err;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_TRUE(run.events.empty()) << c.command;
  }
  auto picked = invoke("desktop_paper_engine_pick_pdf", "{}", {{"VESSA_INVOKE_PICK_PDF", "abc"}});
  EXPECT_EQ(picked.out, R"({"key":"lpdf_ba7816bf8f01cfea","path":"abc"})");
  auto null_force = invoke("desktop_paper_engine_parse", R"({"request":{"path":"a.pdf","force":null}})");
  EXPECT_EQ(null_force.code, 1);
  EXPECT_TRUE(null_force.out.starts_with("\"invalid args `request`")) << null_force.out;
}

TEST_F(PaperInvoke, ParseWithTheRemoteEngineStoresAndViewsThePaper) {
  LoopbackServer service;
  const std::string document = slurp(VESSA_SOURCE_DIR "/tests/fixtures/paper/realistic/docling.json");
  service.server.Post("/v1/convert/file/async", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"task_id":"job-1"})", "application/json");
  });
  service.server.Get("/v1/status/poll/job-1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"task_status":"success"})", "application/json");
  });
  service.server.Get("/v1/result/job-1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"document":{"json_content":)" + document + "}}", "application/json");
  });
  service.server.Get("/paper.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(text_pdf("Downloaded", {"text"}), "application/pdf");
  });
  auto configured = invoke("desktop_paper_engine_configure",
                           R"({"settings":{"engine":"docling-serve","doclingServeUrl":")" + service.url() + R"("}})");
  ASSERT_EQ(configured.code, 0) << configured.out;

  const fs::path pdf = home.path() / "local.pdf";
  spit(pdf, text_pdf("Local", {"text"}));
  struct Case {
    std::string request;
    std::string key;
    std::string first_progress;
  };
  const Case cases[] = {
      {R"({"path":")" + pdf.string() + R"(","url":"http://ignored/"})", "", "download"},
      {R"({"key":"  From Web ","url":")" + service.url("/paper.pdf") + R"("})", "FromWeb", "download"},
  };
  for (const auto& c : cases) {
    auto run = invoke("desktop_paper_engine_parse", R"({"request":)" + c.request + "}");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    Json outcome = Json::parse(run.out);
    EXPECT_EQ(keys(run.out), (std::vector<std::string>{"key", "paper", "jobId"}));
    const std::string key = outcome["key"];
    if (c.key.empty()) {
      EXPECT_TRUE(key.starts_with("lpdf_") && key.size() == 21) << key;
    } else {
      EXPECT_EQ(key, c.key);
    }
    EXPECT_TRUE(outcome["paper"].is_null());
    ASSERT_EQ(run.events.size(), 3u) << run.err;
    EXPECT_EQ(run.events[0]["stage"], c.first_progress);
    EXPECT_EQ(run.events[1]["stage"], "remote");
    EXPECT_EQ(run.events[2]["event"], "paper-engine-done");
    EXPECT_EQ(run.events[2]["jobId"], outcome["jobId"]);
    EXPECT_EQ(run.events[2]["ok"], true) << run.events[2].dump();

    // Stored: parse answers the view at once, get answers it too.
    auto again = invoke("desktop_paper_engine_parse", R"({"request":)" + c.request + "}");
    Json stored = Json::parse(again.out);
    EXPECT_TRUE(stored["jobId"].is_null());
    EXPECT_EQ(stored["paper"]["meta"]["engine"], "docling-serve");
    EXPECT_TRUE(again.events.empty());
    auto got = invoke("desktop_paper_engine_get", R"({"key":")" + key + R"("})");
    Json view = Json::parse(got.out);
    EXPECT_EQ(view["meta"], stored["paper"]["meta"]);
    EXPECT_TRUE(view["htmlUrl"].get<std::string>().ends_with("/paper/" + key + "/source.html"));
    EXPECT_FALSE(view["blocks"].empty());
  }
  auto forget = invoke("desktop_paper_engine_forget", R"({"key":"FromWeb"})");
  EXPECT_EQ(forget.out, "null");
  EXPECT_EQ(invoke("desktop_paper_engine_get", R"({"key":"FromWeb"})").out, "null");
}

TEST_F(PaperInvoke, ParseWithTheBuiltinEngine) {
  const fs::path pdf = home.path() / "builtin.pdf";
  spit(pdf, text_pdf("Built In", {"1 Introduction", "A first paragraph."}));
  auto run = invoke("desktop_paper_engine_parse", R"({"request":{"path":")" + pdf.string() + R"("}})");
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  ASSERT_GE(run.events.size(), 4u) << run.err;
  EXPECT_EQ(run.events[0]["stage"], "download");
  EXPECT_EQ(run.events[1]["stage"], "verify");
  const Json& last_progress = run.events[run.events.size() - 2];
  EXPECT_EQ(last_progress["stage"], "parse");
  EXPECT_EQ(last_progress["completed"], last_progress["total"]);
  const Json& done = run.events.back();
  EXPECT_EQ(done["event"], "paper-engine-done");
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["paper"]["meta"]["engine"], "builtin");
  EXPECT_EQ(done["paper"]["meta"]["source"], pdf.string());
}
