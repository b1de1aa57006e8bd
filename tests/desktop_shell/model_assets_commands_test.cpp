// The asset commands' bodies: inspection, repository scan, model hub download and local probe, with the
// real runtime, generated models, a hub on loopback and plain listeners standing in for model servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "desktop_shell/model_assets_fixture.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {
namespace {
namespace fs = std::filesystem;
using test::model;
using test::read_text;
using test::runtime_library;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

const std::string kNoModelMessage = "当前未检测到 ONNX 模型。先保存模型路径，再执行预检查。";

// ---- Inspection.

TEST(InspectOrtAssets, AnswersEachSituationWithItsIssues) {
  TempDir dir;
  auto wordpiece = dir / "tokenizer.json";
  write_text(wordpiece, R"({"model":{"type":"WordPiece"}})");
  auto kindless = dir / "plain.json";
  // Valid JSON without a model type. It gives no tokenizer kind, but that is not reported as an
  // issue.
  write_text(kindless, R"({"version":"1.0"})");
  auto not_text = dir / "binary.json";
  // The byte 0xFF cannot occur in UTF-8, so this file fails as unreadable text before any JSON
  // parsing matters.
  write_text(not_text, "\xff\xfe\x00garbage");
  // The name looks like a model, but a folder cannot be read as a file. That gives a different
  // issue from a readable file that is no model.
  fs::create_directories(dir / "folder.onnx");

  struct Case {
    const char* name;
    // Initialised by position as model, tokenizer, runtime and, where given, the flag for an
    // automatically matched tokenizer.
    OrtAssetLocations found;
    std::vector<std::string> issues;
    std::vector<std::string> inputs;
    std::optional<std::string> kind;
  };
  const auto rt = runtime_library();
  // With no model, that is the only issue, and the missing tokenizer and runtime go unmentioned.
  // Input names need both a loadable model and a runtime, so odd3.onnx without a runtime is not
  // reported for its signature. The tokenizer kind is read independently and survives a bad model.
  // When both are missing, the runtime issue comes before the tokenizer issue.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {"未检测到 ONNX 模型路径"}, {}, std::nullopt},
      {"tokenizer missing", {model("token2.onnx"), std::nullopt, rt}, {"缺少 tokenizer 资产"},
       {"input_ids", "attention_mask"}, std::nullopt},
      {"runtime missing", {model("token2.onnx"), wordpiece, std::nullopt}, {"缺少 ONNX Runtime 动态库"}, {},
       "WordPiece"},
      {"two issues", {model("odd3.onnx"), std::nullopt, std::nullopt},
       {"缺少 ONNX Runtime 动态库", "缺少 tokenizer 资产"}, {}, std::nullopt},
      {"not a model", {model("not-a-model.onnx"), wordpiece, rt}, {"模型不是可由 ONNX Runtime 加载的 ONNX 文件"}, {},
       "WordPiece"},
      {"model is a folder", {dir / "folder.onnx", wordpiece, rt}, {"无法读取 ONNX 模型文件"}, {}, "WordPiece"},
      {"unsupported signature", {model("odd3.onnx"), kindless, rt},
       {"当前模型输入签名暂未适配：input_ids, attention_mask, position_ids"},
       {"input_ids", "attention_mask", "position_ids"}, std::nullopt},
      {"unreadable tokenizer", {model("token3.onnx"), not_text, rt}, {"无法读取 tokenizer 文件"},
       {"input_ids", "attention_mask", "token_type_ids"}, std::nullopt},
      {"all good", {model("token3.onnx"), wordpiece, rt}, {}, {"input_ids", "attention_mask", "token_type_ids"},
       "WordPiece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = inspect_ort_assets_at(c.found);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->issues, c.issues);
    EXPECT_EQ(result->ok, c.issues.empty());
    EXPECT_EQ(result->model_input_names, c.inputs);
    EXPECT_EQ(result->tokenizer_kind, c.kind);
    // Input names and output shape come from the same load of the model, so they are present or
    // absent together.
    EXPECT_EQ(result->model_output_shape.has_value(), !c.inputs.empty());
    // The message depends on the model first: its absence has a text of its own, while other
    // problems are only counted, for example 2 for odd3.onnx without tokenizer and runtime.
    if (!c.found.model) {
      EXPECT_EQ(result->message, kNoModelMessage);
    } else if (c.issues.empty()) {
      EXPECT_EQ(result->message, "预检查通过。当前 ORT 资产可直接进入本地探测与索引重建。");
    } else {
      EXPECT_EQ(result->message,
                "预检查发现 " + std::to_string(c.issues.size()) + " 个问题。先修复后再执行探测。");
    }
  }
}

TEST(InspectOrtAssets, InvalidTokenizerJsonRejectsTheCall) {
  TempDir dir;
  auto broken = dir / "tokenizer.json";
  // The text is valid UTF-8 but ends after the colon. A file that is not text becomes an issue in
  // a successful result, whereas a JSON syntax error fails the whole call and passes on the
  // parser's position.
  write_text(broken, "{\"model\": ");
  auto result = inspect_ort_assets_at({model("token2.onnx"), broken, runtime_library()});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("line 1"), std::string::npos) << result.error();
}

TEST(InspectOrtAssets, JsonFormKeepsKeyOrderAndNulls) {
  auto result = inspect_ort_assets_at({model("token2.onnx"), std::nullopt, runtime_library(), false});
  ASSERT_TRUE(result) << result.error();
  // The front-end receives absent values as null, not as missing keys, and the comparison fixes
  // the key order as well. In the shape text -1 marks the two variable dimensions, named batch and
  // sequence; the third is fixed at 8 and has no name.
  const std::string expected =
      R"({"ok":false,"modelPath":")" + model("token2.onnx").string() + R"(","tokenizerPath":null,"runtimePath":")" +
      runtime_library().string() +
      R"(","modelInputNames":["input_ids","attention_mask"],"modelOutputShape":"Tensor { ty: Float32, shape: [-1, -1, 8], dimension_symbols: [Some(\"batch\"), Some(\"sequence\"), None] }","tokenizerKind":null,"autoMatchedTokenizer":false,"issues":["缺少 tokenizer 资产"],"message":"预检查发现 1 个问题。先修复后再执行探测。"})";
  EXPECT_EQ(core::json::write_compact(to_json(*result)), expected);
}

// ---- Repository scan.

class RepositoryScan : public ::testing::Test {
 protected:
  // Overwriting is allowed so that a test can swap the model at the same path between two scans.
  void copy_model(const std::string& generated, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(model(generated), to, fs::copy_options::overwrite_existing);
  }
  // The runtime is passed in, so a test can scan as if none were installed. A failed scan records
  // a failure and returns a default result, which lets the calling test continue without
  // dereferencing an error.
  DesktopOrtRepositoryScanResult scan(const std::optional<fs::path>& runtime) {
    auto result = scan_ort_repository_with(root_.path(), runtime);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : DesktopOrtRepositoryScanResult{};
  }
  TempDir root_;
};

TEST_F(RepositoryScan, MissingOrNonFolderRootIsEmpty) {
  // Surrounding whitespace is trimmed, so this counts as an empty path. Both calls succeed with an
  // "empty" label, and the second returns its path without the spaces.
  auto blank = desktop_scan_ort_repository(" \t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->compatibility, "empty");
  EXPECT_EQ(blank->root_path, "");
  EXPECT_EQ(blank->message, "请输入一个存在的模型目录。");
  write_text(root_ / "file.onnx", "x");
  auto file = desktop_scan_ort_repository("  " + (root_ / "file.onnx").string() + " ");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->compatibility, "empty");
  EXPECT_EQ(file->root_path, (root_ / "file.onnx").string());
  EXPECT_EQ(file->message, "请输入一个存在的模型目录。");
}

TEST_F(RepositoryScan, OnlyLowerCaseModelsWithinFourLevels) {
  write_text(root_ / "MODEL.ONNX", "x");
  // Counting entries directly under the root as level one, this file is on level five and out of
  // reach, while a/b/c/model.onnx below is on level four and is found. The capitalised MODEL.ONNX
  // is passed over as well.
  copy_model("token2.onnx", root_ / "a/b/c/d/model.onnx");
  auto none = scan(runtime_library());
  EXPECT_EQ(none.compatibility, "empty");
  EXPECT_EQ(none.message, "目录里没有找到 ONNX 模型。");
  EXPECT_TRUE(none.model_candidates.empty());

  copy_model("token2.onnx", root_ / "a/b/c/model.onnx");
  // The tokenizer lies two folders above the model and holds an empty object, yet the pair is
  // "ready": the scan accepts it without a model type in it.
  write_text(root_ / "a/tokenizer.json", "{}");
  auto found = scan(runtime_library());
  EXPECT_EQ(found.compatibility, "ready");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.selected_model_path, (root_ / "a/b/c/model.onnx").string());
  EXPECT_EQ(found.message, "目录扫描完成，已挑出一组可直接导入的模型与 tokenizer。");
}

TEST_F(RepositoryScan, RanksModelsAndLoadsOnlyTheFirst) {
  copy_model("token3.onnx", root_ / "onnx/model.onnx");
  // Would fail the call if it were loaded.
  write_text(root_ / "onnx/model_quantized.onnx", "not a model");
  // The files are created in a different order from the expected ranking, so creation order cannot
  // produce it. The tokenizer beside the chosen model comes first, then the one in the root, and
  // tokenizer_config.json last.
  write_text(root_ / "tokenizer_config.json", "{}");
  write_text(root_ / "onnx/tokenizer.json", "{}");
  write_text(root_ / "tokenizer.json", "{}");
  auto result = scan(runtime_library());
  EXPECT_EQ(result.model_candidates, (std::vector<std::string>{(root_ / "onnx/model.onnx").string(),
                                                               (root_ / "onnx/model_quantized.onnx").string()}));
  ASSERT_EQ(result.tokenizer_candidates.size(), 3u);
  EXPECT_EQ(result.tokenizer_candidates[0], (root_ / "onnx/tokenizer.json").string());
  EXPECT_EQ(result.tokenizer_candidates[1], (root_ / "tokenizer.json").string());
  EXPECT_EQ(result.tokenizer_candidates[2], (root_ / "tokenizer_config.json").string());
  EXPECT_EQ(result.selected_tokenizer_path, (root_ / "onnx/tokenizer.json").string());
  EXPECT_EQ(result.compatibility, "ready");
}

TEST_F(RepositoryScan, LabelsForMissingTokenizerRuntimeAndSignature) {
  copy_model("token2.onnx", root_ / "model.onnx");
  write_text(root_ / "tokenizer_config.json", "{}");
  auto needs = scan(runtime_library());
  EXPECT_EQ(needs.compatibility, "needs-tokenizer");
  EXPECT_EQ(needs.message, "目录里找到了兼容模型，但缺少 tokenizer.json。");
  // tokenizer_config.json is listed as a candidate but cannot be selected, so the label still asks
  // for a tokenizer.
  EXPECT_EQ(needs.tokenizer_candidates, std::vector<std::string>{(root_ / "tokenizer_config.json").string()});
  EXPECT_EQ(needs.selected_tokenizer_path, std::nullopt);

  // Without a runtime the input names cannot be read, so the result carries the same label and
  // message as an unsuitable signature. The model is still reported as selected.
  auto no_runtime = scan(std::nullopt);
  EXPECT_EQ(no_runtime.compatibility, "unsupported");
  EXPECT_EQ(no_runtime.selected_model_path, (root_ / "model.onnx").string());
  EXPECT_EQ(no_runtime.message, "目录里找到了 ONNX 模型，但输入签名暂不兼容当前桌面 ORT lane。");

  // This replaces the model from the start of the test with one that also wants position_ids, so
  // now the signature itself is the reason.
  copy_model("odd3.onnx", root_ / "model.onnx");
  EXPECT_EQ(scan(runtime_library()).compatibility, "unsupported");
}

// Inspection turns an unloadable model into an issue, but the scan fails as a whole. The error
// names the model's path, so the user can tell which file is at fault.
TEST_F(RepositoryScan, CorruptFirstModelRejectsWithTheRuntimeText) {
  write_text(root_ / "onnx/model.onnx", "corrupt");
  auto result = scan_ort_repository_with(root_.path(), runtime_library());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("onnx/model.onnx"), std::string::npos) << result.error();
}

TEST_F(RepositoryScan, NonUtf8PathsAreShownWithReplacementCharacters) {
  // A Linux file name may hold any byte except the slash and NUL, so this folder can exist
  // although its name is not UTF-8. The path is shown with U+FFFD, the bytes EF BF BD, in place of
  // the lone 0xFF.
  copy_model("token2.onnx", root_ / "m\xff" / "model.onnx");
  auto result = scan(std::nullopt);
  ASSERT_EQ(result.model_candidates.size(), 1u);
  EXPECT_EQ(result.model_candidates[0], (root_.path().string() + "/m\xEF\xBF\xBD/model.onnx"));
}

// ---- Model hub download.

// A loopback port that accepts connections without ever answering, like a server we do not speak to.
class Listener {
 public:
  Listener() {
    // Non-blocking mode lets was_contacted() return at once when no client has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address still has port 0, which makes the kernel choose a free port; getsockname() below
    // finds out which one.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // From here on the kernel completes incoming connections by itself, so a client can connect
    // although nobody has called accept().
    listen(fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes one waiting connection off the queue, so a second call answers for a further connection,
  // not for the same one.
  bool was_contacted() {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The address is built before the listener is destroyed on return, so the caller gets a
// well-formed URL whose port no longer has this listener behind it.
std::string closed_port_url() {
  Listener gone;
  return gone.url();
}

// A model hub on loopback: the listing and file routes of the real one, answers set per path.
class FakeHub {
 public:
  FakeHub() {
    // One handler catches every GET path. It looks at truncated paths first, then redirects, then
    // routes, so a redirect wins over a route set for the same path. It runs on the server's
    // threads, hence the lock.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Recorded before any answer is chosen, so requests that end in a 404, a redirect or a
      // dropped connection are counted too. User agents are recorded only for served routes.
      requests_.push_back(req.path);
      if (truncated_.count(req.path)) {
        // The head and a little of the body, then the connection drops.
        res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
          // The head promises 1000 bytes, but the provider sends 7 and returns false, which makes
          // httplib give up the response. The client has then seen a valid head and a body that is
          // too short.
          sink.write("partial", 7);
          return false;
        });
        return;
      }
      if (auto moved = redirects_.find(req.path); moved != redirects_.end()) {
        res.status = 302;
        res.set_header("Location", moved->second);
        return;
      }
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      agents_.push_back(req.get_header_value("User-Agent"));
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    // Binding happens before the thread starts, so base() has its port as soon as the constructor
    // returns. The loop below waits until the server is running, so a first request cannot come
    // too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() {
    // stop() makes the listening call return; only then can the join finish. Destroying the thread
    // object while still joinable would terminate the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    // Assignment replaces an earlier answer, so a test can let a path succeed once and fail the
    // next time.
    routes_[path] = {status, std::move(body)};
  }
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }
  void truncate(const std::string& path) {
    std::lock_guard lock(mutex_);
    truncated_.insert(path);
  }
  std::vector<std::string> requests() {
    // The list is returned as a copy made under the lock, so a test can read it while the server
    // is still running.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the maps, sets and lists below, which the test thread and the server's threads share.
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
  std::set<std::string> truncated_;
  std::map<std::string, std::string> redirects_;
};

std::string listing(const std::vector<std::string>& names) {
  core::OrderedJson siblings = core::OrderedJson::array();
  // Each file becomes an object with its name under "rfilename", the field the download cannot do
  // without.
  for (const auto& name : names) siblings.push_back({{"rfilename", name}, {"size", 1}});
  return core::json::write_compact(core::OrderedJson{{"id", "x"}, {"siblings", siblings}});
}

class HubDownload : public ::testing::Test {
 protected:
  // The temporary tool folder is put ahead of the existing PATH: a stub curl placed there wins,
  // while the shell and other programs are still found. HOME and the hub address are redirected
  // too, so downloads stay inside the test's folders.
  HubDownload()
      : env_({{"HOME", home_.path().string()},
              {"VESSA_MODEL_HUB_BASE_URL", hub_.base()},
              {"PATH", (tools_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""))}}) {}
  // The repository's slash becomes a hyphen in the folder name, so "owner/name" is stored under
  // "owner-name".
  fs::path repo_folder(const std::string& slug) const {
    return home_.path() / "Library/Application Support/vessamark/models/huggingface" / slug;
  }
  // A `curl` first on PATH that records its arguments and then runs `body`.
  void stub_curl(const std::string& body) {
    // The arguments are written one per line before the body runs. The file also serves as the
    // sign that curl was called at all, which curl_ran() relies on. What the body prints to
    // standard output takes the place of the server's answer.
    write_text(tools_ / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tools_ / "curl-args").string() + "\n" + body);
    fs::permissions(tools_ / "curl", fs::perms::owner_all);
  }
  bool curl_ran() const { return fs::exists(tools_ / "curl-args"); }

  TempDir home_;
  TempDir tools_;
  FakeHub hub_;
  // Must stay the last member: its initial values use the folders and the hub above it. Being
  // destroyed first, it also restores the environment while those still exist.
  ScopedEnv env_;
};

TEST_F(HubDownload, FetchesTheModelItsDataAndOneTokenizer) {
  const std::string model_bytes = read_text(model("token2.onnx"));
  // The listing mixes wanted and unwanted names. One model is taken together with its external
  // data file, plus tokenizer.json. The quantized variant, the tokenizer config, the README, the
  // name with ".." and the absolute path must not be requested.
  hub_.route("/api/models/owner/name",
             listing({"onnx/model.onnx", "onnx/model_quantized.onnx", "onnx/model.onnx_data", "tokenizer.json",
                      "tokenizer_config.json", "../x.onnx", "/tmp/x.onnx", "README.md"}));
  hub_.route("/owner/name/resolve/main/onnx/model.onnx", model_bytes);
  hub_.route("/owner/name/resolve/main/onnx/model.onnx_data", "external data");
  hub_.route("/owner/name/resolve/main/tokenizer.json", R"({"model":{"type":"WordPiece"}})");

  // The spaces around the id are trimmed, as the clean request paths and repo_id below show.
  auto result = desktop_download_ort_repository(" owner/name ");
  ASSERT_TRUE(result) << result.error();
  const fs::path folder = repo_folder("owner-name");
  // The exact list proves both the order, listing first and then model, data and tokenizer, and
  // that nothing else was asked for.
  EXPECT_EQ(hub_.requests(),
            (std::vector<std::string>{"/api/models/owner/name", "/owner/name/resolve/main/onnx/model.onnx",
                                      "/owner/name/resolve/main/onnx/model.onnx_data",
                                      "/owner/name/resolve/main/tokenizer.json"}));
  for (const auto& agent : hub_.agents()) EXPECT_EQ(agent, "vessamark-desktop/0.1.0");
  EXPECT_EQ(result->downloaded_files,
            (std::vector<std::string>{(folder / "onnx/model.onnx").string(), (folder / "onnx/model.onnx_data").string(),
                                      (folder / "tokenizer.json").string()}));
  EXPECT_EQ(read_text(folder / "onnx/model.onnx"), model_bytes);
  EXPECT_EQ(read_text(folder / "onnx/model.onnx_data"), "external data");
  EXPECT_EQ(result->repo_id, "owner/name");
  EXPECT_EQ(result->root_path, folder.string());
  EXPECT_EQ(result->compatibility, "ready");
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->selected_model_path, (folder / "onnx/model.onnx").string());
  EXPECT_EQ(result->selected_tokenizer_path, (folder / "tokenizer.json").string());
  EXPECT_EQ(result->message, "目录下载完成，已挑出一组可直接导入的模型与 tokenizer。");
  // This is where "../x.onnx" would have landed if it had been joined to the repository folder.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x.onnx"));
  EXPECT_FALSE(curl_ran());

  auto keys = core::json::write_compact(to_json(*result));
  // A position of 0 means that the text starts this way, which fixes the order of the leading
  // keys.
  EXPECT_EQ(keys.find("{\"ok\":true,\"compatibility\":\"ready\",\"repoId\":\"owner/name\",\"rootPath\":"), 0u) << keys;
}

TEST_F(HubDownload, ListingsWithoutUsableModels) {
  // The download accepts "Model.ONNX" in spite of its capitals, but the scan afterwards takes only
  // lower-case endings. Two files are therefore fetched and the result is still "empty".
  hub_.route("/api/models/o/tok", listing({"tokenizer.json", "Model.ONNX"}));
  hub_.route("/o/tok/resolve/main/tokenizer.json", "{}");
  hub_.route("/o/tok/resolve/main/Model.ONNX", read_text(model("token2.onnx")));
  auto caps = desktop_download_ort_repository("o/tok");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->downloaded_files.size(), 2u);
  EXPECT_EQ(caps->compatibility, "empty");
  EXPECT_EQ(caps->message, "下载完成，但当前目录里还没有可直接导入的 ORT 资产。");

  // A listing without "siblings" counts as one without files. The repository folder is created all
  // the same.
  hub_.route("/api/models/o/bare", R"({"id":"o/bare"})");
  auto bare = desktop_download_ort_repository("o/bare");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->downloaded_files.empty());
  EXPECT_TRUE(fs::is_directory(repo_folder("o-bare")));
  EXPECT_EQ(bare->compatibility, "empty");
}

TEST_F(HubDownload, BlankAndUnsafeIdsNeverReachTheHub) {
  auto blank = desktop_download_ort_repository("   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->ok);
  EXPECT_EQ(blank->compatibility, "empty");
  // A blank id is answered with a normal result that returns the id untrimmed, unlike the trimmed
  // id of a real download.
  EXPECT_EQ(blank->repo_id, "   ");
  EXPECT_EQ(blank->root_path, "");
  EXPECT_EQ(blank->message, "先输入一个 Hugging Face 仓库 ID。");
  // These ids contain nothing but dots, slashes and percent signs. They are errors, not "empty"
  // results, and are turned down before the first request.
  for (const char* id : {"..", "/./", "%%"}) {
    auto refused = desktop_download_ort_repository(id);
    EXPECT_FALSE(refused) << id;
  }
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HubDownload, StatusErrorsRejectWithoutCurl) {
  // The stub would succeed if asked, so any fallback would leave its argument file behind. A 404
  // is an answer from the hub and gives no reason to try curl.
  stub_curl("exit 0\n");
  auto missing = desktop_download_ort_repository("o/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_FALSE(curl_ran());

  // An entry without a name fails the whole listing; it is not skipped.
  hub_.route("/api/models/o/bad", R"({"siblings":[{"size":1}]})");
  auto bad = desktop_download_ort_repository("o/bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `rfilename`");
}

TEST_F(HubDownload, FailedRedownloadKeepsTheWorkingModel) {
  const std::string model_bytes = read_text(model("token2.onnx"));
  hub_.route("/api/models/o/keep", listing({"model.onnx"}));
  hub_.route("/o/keep/resolve/main/model.onnx", model_bytes);
  ASSERT_TRUE(desktop_download_ort_repository("o/keep"));
  // The second download gets an error status for a file that already exists on disk. The old bytes
  // must survive, so the stored model may be replaced only after a good answer.
  hub_.route("/o/keep/resolve/main/model.onnx", "server error", 500);
  auto again = desktop_download_ort_repository("o/keep");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("500"), std::string::npos) << again.error();
  EXPECT_EQ(read_text(repo_folder("o-keep") / "model.onnx"), model_bytes);
}

TEST_F(HubDownload, BodyFailureAfterTheHeadIsNotRetriedWithCurl) {
  stub_curl("exit 0\n");
  hub_.route("/api/models/o/cut", listing({"model.onnx", "tokenizer.json"}));
  hub_.truncate("/o/cut/resolve/main/model.onnx");
  auto result = desktop_download_ort_repository("o/cut");
  ASSERT_FALSE(result);
  // The error must not contain the text that a curl attempt would add. Once the head has arrived
  // the hub counts as having answered, so a body cut short is final.
  EXPECT_EQ(result.error().find("; curl"), std::string::npos) << result.error();
  EXPECT_FALSE(curl_ran());
  // Nothing torn is left where the model would go.
  EXPECT_FALSE(fs::exists(repo_folder("o-cut") / "model.onnx"));
  EXPECT_TRUE(fs::is_directory(repo_folder("o-cut")));
}

TEST_F(HubDownload, RedirectsAreFollowedAndAnUnreachableTargetCountsAsNoAnswer) {
  // The hub sends file requests on to storage elsewhere.
  hub_.route("/api/models/o/moved", listing({}));
  // The same path also has a route with an empty listing. The redirect takes precedence, so the
  // one downloaded file proves that it was followed.
  hub_.redirect("/api/models/o/moved", hub_.base() + "/storage/listing");
  hub_.route("/storage/listing", listing({"tokenizer.json"}));
  hub_.route("/o/moved/resolve/main/tokenizer.json", "{}");
  auto followed = desktop_download_ort_repository("o/moved");
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->downloaded_files.size(), 1u);
  EXPECT_FALSE(curl_ran());

  // Storage that cannot be reached: the request got no answer, so curl is asked.
  const std::string unreachable = closed_port_url() + "/storage/listing";
  hub_.redirect("/api/models/o/gone", unreachable);
  stub_curl("printf '{\"siblings\":[]}'\n");
  auto fallback = desktop_download_ort_repository("o/gone");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->compatibility, "empty");
  // curl is given the hub's original address, not the unreachable redirect target, and follows
  // redirects itself because of the L in -fL.
  EXPECT_EQ(read_text(tools_ / "curl-args"), "-fL\n--silent\n--show-error\n" + hub_.base() + "/api/models/o/gone\n");
}

class CurlFallback : public HubDownload {
 protected:
  CurlFallback() {
    // A port with nothing listening: the request cannot be sent.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 only obtains a free port number. The socket never listens and is closed
    // again, so connecting to that port is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Replaces the address of the running hub that the base class had set. It goes through env_,
    // so the variable is restored with the others.
    env_.set("VESSA_MODEL_HUB_BASE_URL", base_);
  }
  std::string base_;
};

// The first of the four arguments makes HTTP errors fail and follows redirects, the next two
// silence progress but keep error text, and the last is the address.
TEST_F(CurlFallback, UsesCurlsOutputWithExactlyItsFourArguments) {
  stub_curl("printf '{\"siblings\":[]}'\n");
  auto result = desktop_download_ort_repository("o/n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->compatibility, "empty");
  EXPECT_EQ(read_text(tools_ / "curl-args"), "-fL\n--silent\n--show-error\n" + base_ + "/api/models/o/n\n");
}

TEST_F(CurlFallback, FailureTextsJoinTheClientsError) {
  struct Case {
    const char* script;
    const char* tail;
  };
  // The cases cover a failure with error text, a failure without any, and a success whose output,
  // the bytes 0xFF 0xFE, is not UTF-8. The newline that echo adds does not appear in the expected
  // text. An empty tail marks the third case, where the decoding error is reported instead.
  for (const auto& c : {Case{"echo 'curl: (7) boom' >&2\nexit 7\n", "; curl fallback failed: curl: (7) boom"},
                        Case{"exit 22\n", "; curl fallback returned non-zero exit status"},
                        Case{"printf '\\377\\376'\n", ""}}) {
    stub_curl(c.script);
    auto result = desktop_download_ort_repository("o/n");
    ASSERT_FALSE(result) << c.script;
    const std::string tail = c.tail;
    if (!tail.empty()) {
      // Checked first because the subtraction below is unsigned: with a shorter error it would
      // wrap around and substr() would throw.
      ASSERT_GE(result.error().size(), tail.size());
      EXPECT_EQ(result.error().substr(result.error().size() - tail.size()), tail) << result.error();
      EXPECT_NE(result.error().find(base_), std::string::npos) << result.error();
    } else {
      EXPECT_NE(result.error().find("utf-8"), std::string::npos) << result.error();
    }
  }
}

TEST_F(CurlFallback, NoCurlProgram) {
  TempDir empty;
  // PATH now names only an empty folder, so curl cannot be started at all. That gives the "failed"
  // text, not the one for a non-zero exit status. The inner scope ends before the fixture restores
  // its own values.
  ScopedEnv path({{"PATH", empty.path().string()}});
  auto result = desktop_download_ort_repository("o/n");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("; curl fallback failed: "), std::string::npos) << result.error();
}

// ---- Local model probe.

class LocalProbe : public ::testing::Test {
 protected:
  // Variables given as nullopt are unset, so models or data folders configured on the developer's
  // machine have no influence. Both server addresses start on closed ports, which keeps a real
  // Ollama or LM Studio from being found; tests override what they need.
  LocalProbe()
      : env_({{"HOME", home_.path().string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"VESSA_ORT_MODEL_PATH", std::nullopt},
              {"ORT_MODEL_PATH", std::nullopt},
              {"VESSA_ORT_TOKENIZER_PATH", std::nullopt},
              {"ORT_TOKENIZER_PATH", std::nullopt},
              {"VESSA_OLLAMA_BASE_URL", closed_port_url()},
              {"VESSA_LMSTUDIO_BASE_URL", closed_port_url()}}) {}
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(LocalProbe, OllamaWinsAndLmStudioIsNotContacted) {
  // Neither listener ever replies, so being able to connect is enough for a server to count as
  // present.
  Listener ollama, lmstudio;
  env_.set("VESSA_OLLAMA_BASE_URL", ollama.url());
  env_.set("VESSA_LMSTUDIO_BASE_URL", lmstudio.url());
  auto result = desktop_probe_local_models();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->enabled);
  EXPECT_EQ(result->provider, "ollama");
  EXPECT_EQ(result->model, "ollama-local");
  EXPECT_EQ(result->endpoint, ollama.url());
  EXPECT_TRUE(ollama.was_contacted());
  // Both servers could be reached, so an empty queue here shows that the probe stops at the first
  // one found.
  EXPECT_FALSE(lmstudio.was_contacted());
}

TEST_F(LocalProbe, LmStudioAloneAndNeither) {
  Listener lmstudio;
  env_.set("VESSA_LMSTUDIO_BASE_URL", lmstudio.url());
  auto lm = desktop_probe_local_models();
  ASSERT_TRUE(lm) << lm.error();
  EXPECT_EQ(lm->endpoint, lmstudio.url());
  EXPECT_EQ(lm->model, "lm-studio-local");
  EXPECT_EQ(lm->embedding_model, "text-embedding-3-small");
  EXPECT_EQ(lm->provider, "lm-studio");
  EXPECT_EQ(lm->provider_label, "LM Studio");
  EXPECT_EQ(lm->embedding_provider_label, "LM Studio Embeddings");

  // With both ports closed the probe still succeeds. It returns a disabled entry with a default
  // model name and a check time, so the front-end can show that a check took place.
  env_.set("VESSA_LMSTUDIO_BASE_URL", closed_port_url());
  auto none = desktop_probe_local_models();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->enabled);
  EXPECT_FALSE(none->detected);
  EXPECT_EQ(none->provider, std::nullopt);
  EXPECT_EQ(none->provider_label, "未探测到本地模型服务");
  EXPECT_EQ(none->model, "qwen2.5:7b-instruct");
  EXPECT_FALSE(none->supports_embeddings);
  EXPECT_EQ(none->embedding_provider_label, "当前未检测到本地 embedding");
  EXPECT_EQ(none->ort_model_path, std::nullopt);
  EXPECT_EQ(none->ort_model_label, "当前未检测到本地 ORT 模型");
  ASSERT_TRUE(none->last_checked_at);
  EXPECT_FALSE(none->is_checking);
}

TEST_F(LocalProbe, ReplacesTheSavedEntryAndKeepsOtherSettings) {
  auto state = read_shell_state();
  ASSERT_TRUE(state) << state.error();
  // These values stand for something the user saved earlier. The probe does not merge with them:
  // they are gone afterwards even though no server was found to supply others.
  state->ai_providers.local.endpoint = "http://10.0.0.9:9999";
  state->ai_providers.local.model = "user-model";
  state->preferences.language = "en-US";
  ASSERT_TRUE(write_shell_state(*state));

  TempDir models;
  fs::copy_file(model("token2.onnx"), models / "bge.onnx");
  // Named after the model, "bge" plus ".tokenizer.json", and placed beside it. No tokenizer
  // variable is set, so it must be found through the model.
  write_text(models / "bge.tokenizer.json", "{}");
  env_.set("VESSA_ORT_MODEL_PATH", (models / "bge.onnx").string());
  auto result = desktop_probe_local_models();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->ort_model_path, (models / "bge.onnx").string());
  EXPECT_TRUE(result->ort_model_ready);
  EXPECT_EQ(result->ort_model_label, "ORT Embedding Asset · bge.onnx");
  EXPECT_EQ(result->ort_tokenizer_label, "ORT Tokenizer Asset · bge.tokenizer.json");
  // Embeddings are available although neither server answers, because the model and the runtime
  // are enough.
  EXPECT_TRUE(result->supports_embeddings);
  EXPECT_EQ(result->embedding_provider_label, "ORT Embeddings");

  auto saved = read_shell_state();
  ASSERT_TRUE(saved) << saved.error();
  // The returned entry and the stored one must be equal, so the probe saves exactly what it
  // reports.
  EXPECT_EQ(saved->ai_providers.local, *result);
  EXPECT_NE(saved->ai_providers.local.endpoint, "http://10.0.0.9:9999");
  EXPECT_NE(saved->ai_providers.local.model, "user-model");
  EXPECT_EQ(saved->preferences.language, "en-US");
  // The saved model path now leads the finders.
  env_.set("VESSA_ORT_MODEL_PATH", std::nullopt);
  EXPECT_EQ(detect_ort_model_path(), models / "bge.onnx");
}

TEST(LocalProbeEntry, LabelsAndEmbeddingLanes) {
  using Server = LocalModelProbeFindings::Server;
  // Fixed paths are enough because the entry is built from the findings alone; the labels use only
  // the last part of each path.
  const fs::path m = "/m/bge.onnx", rt = "/r/libonnxruntime.so.1", tok = "/m/tokenizer.json", vec = "/v/vec0.so";
  struct Case {
    const char* name;
    // Initialised by position as vector extension, model, runtime, tokenizer and server.
    LocalModelProbeFindings found;
    const char* model_label;
    bool supports;
    const char* lane;
  };
  // A model with a runtime gives the ORT lane whichever server was found. "+ Tokenizer" appears
  // when Ollama and a tokenizer come together, but not when there is a tokenizer and no server.
  // Without a runtime the lane falls back to the server: Ollama still provides embeddings, no
  // server means none. A model name that is not UTF-8 is dropped from its label.
  const Case cases[] = {
      {"ollama, model and tokenizer", {vec, m, rt, tok, Server::Ollama}, "ORT Embedding Asset · bge.onnx", true,
       "ORT Embeddings + Tokenizer"},
      {"lm studio, model only", {vec, m, rt, std::nullopt, Server::LmStudio}, "ORT Embedding Asset · bge.onnx", true,
       "ORT Embeddings"},
      {"neither, model and tokenizer", {vec, m, rt, tok, Server::None}, "ORT Embedding Asset · bge.onnx", true,
       "ORT Embeddings"},
      {"ollama, model without runtime", {std::nullopt, m, std::nullopt, tok, Server::Ollama},
       "ORT 模型已就绪，缺少 runtime · bge.onnx", true, "Ollama Embeddings"},
      {"neither, model without runtime", {std::nullopt, m, std::nullopt, std::nullopt, Server::None},
       "ORT 模型已就绪，缺少 runtime · bge.onnx", false, "当前未检测到本地 embedding"},
      {"non-UTF-8 name", {std::nullopt, "/m/\xff.onnx", rt, std::nullopt, Server::None}, "ORT Embedding Asset", true,
       "ORT Embeddings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is passed in, so the entry is the same on each run and can be compared exactly.
    auto config = build_local_model_config(c.found, "2026-01-01T00:00:00Z");
    EXPECT_EQ(config.ort_model_label, c.model_label);
    // Each case has a model, so readiness here depends only on the runtime. The model path stays
    // set even when the model cannot be used yet.
    EXPECT_EQ(config.ort_model_ready, c.found.runtime.has_value());
    EXPECT_TRUE(config.ort_model_path.has_value());
    EXPECT_EQ(config.supports_embeddings, c.supports);
    EXPECT_EQ(config.embedding_provider_label, c.lane);
    EXPECT_EQ(config.sqlite_vec_label,
              c.found.sqlite_vec ? "sqlite-vec Asset · vec0.so" : "当前未检测到 sqlite-vec 扩展");
    EXPECT_EQ(config.sqlite_vec_ready, c.found.sqlite_vec.has_value());
    EXPECT_EQ(config.last_checked_at, "2026-01-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace vessa::desktop_shell
