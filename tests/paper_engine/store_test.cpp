/*
 * Checks how papers are kept on disk: the key that names a folder, files replaced through a
 * temporary, the metadata as JSON, and the set of files written for one paper. Tests of single
 * files work in a TempDir of their own, while those that go through a paper key use the store root
 * under the HOME that `test_root` sets. "meta.json" is the thread through the later tests: loading
 * reads it together with "source.html", and writing a paper leaves it for the end. Failures are
 * checked by their message as well as by what remains on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "paper_engine/store.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
namespace fs = std::filesystem;
using paper_test::slurp;
using paper_test::spit;
using paper_test::TempDir;

namespace {
// The store root is fixed at first use for the process; point HOME at a private folder first.
const fs::path& test_root() {
  static TempDir home;  // removed when the test program exits
  // A static initialiser runs once, so HOME is set at the first call however often the function is
  // used. The last argument of setenv makes it replace a HOME that is already set.
  static const bool pointed = [] {
    setenv("HOME", home.path().c_str(), 1);
    return true;
  }();
  (void)pointed;
  // Spelled out here instead of being asked from the store, so the comparison with `store::root()`
  // means something.
  static const fs::path expected = home.path() / "Library" / "Application Support" / "vessamark" / "paper-engine";
  return expected;
}

// The title mixes quotes and non-ASCII text to exercise the JSON escaping. `source` and
// `bilingualLang` stay unset and must come out as null.
store::PaperMeta sample_meta() {
  store::PaperMeta m;
  m.title = "A \"quoted\" 标题";
  m.pages = 3;
  m.language = "en";
  m.engine = "builtin";
  m.warnings = {"w1"};
  return m;
}
}  // namespace

TEST(PaperStore, KeyRule) {
  struct Case { const char* key; const char* out; };
  // White space is dropped wherever it stands, including U+3000 and U+00A0; ASCII letters, digits
  // and '-' stay; other characters become one '_' each. The count goes by characters, not bytes:
  // "论文" gives two underscores. Dots and slashes are replaced as well, so "../x" becomes "___x"
  // and cannot lead out of the papers folder.
  const Case cases[] = {
      {"  My Paper.pdf ", "MyPaper_pdf"}, {"论文", "__"}, {"a/b", "a_b"}, {"../x", "___x"},
      {"a b", "ab"}, {" ab ", "ab"}, {"a.b", "a_b"}, {"x\u3000y\u00a0z", "xyz"}, {"A-9", "A-9"},
  };
  for (const auto& c : cases) {
    auto k = store::paper_key(c.key);
    ASSERT_TRUE(k) << c.key;
    EXPECT_EQ(*k, c.out) << c.key;
  }
  // Keys are cut at 120 characters.
  EXPECT_EQ(*store::paper_key(std::string(200, 'q')), std::string(120, 'q'));
  for (const char* empty : {"", "   ", "\t\n", "\u3000"}) EXPECT_EQ(store::paper_key(empty).error(), "论文标识不能为空");
}

TEST(PaperStore, RootFollowsHome) {
  EXPECT_EQ(store::root(), test_root());
  EXPECT_EQ(*store::paper_dir(" a.b "), test_root() / "papers" / "a_b");
}

TEST(PaperStore, WriteFileReplacesThroughTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "deep" / "structure.json";
  // The temporary takes the target's name with the extension replaced by ".tmp". One left by an
  // earlier run must neither block the write nor survive it.
  spit(dir.path() / "deep" / "structure.tmp", "leftover");
  ASSERT_TRUE(store::write_file(target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(dir.path() / "deep" / "structure.tmp"));

  // The third argument asks for a file that its owner alone can read and write.
  ASSERT_TRUE(store::write_file(dir.path() / "settings.json", "secret", true));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto no_parent = store::write_file("/", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "/ 没有上级目录");
  // The message begins with the path, so for an empty path it begins with the space.
  auto empty = store::write_file("", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), " 没有上级目录");

  // A bare file name has the current folder as its parent.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto bare = store::write_file("meta.json", "{}");
  // The current folder belongs to the whole process, so it is put back before the ASSERT, which
  // would leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(slurp(dir.path() / "meta.json"), "{}");
  EXPECT_FALSE(fs::exists(dir.path() / "meta.tmp"));
}

TEST(PaperStore, WriteFailureNamesTemporaryAndKeepsTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::path target = dir.path() / "meta.json";
  spit(target, "old");
  // Without write permission no file can be created in the folder, yet the target can still be
  // reached and read.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = store::write_file(target, "new");
  // Restored before the checks, so an early return does not leave a folder that cannot be emptied.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  // `rfind` at position 0 tests for a prefix; the system's own wording after it may vary.
  EXPECT_EQ(r.error().rfind((dir.path() / "meta.tmp").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(target), "old");
}

TEST(PaperStore, MetaRoundTripAndLoad) {
  auto m = sample_meta();
  EXPECT_EQ(m.to_json(),
            R"({"title":"A \"quoted\" 标题","pages":3,"language":"en","engine":"builtin","warnings":["w1"],"source":null,"bilingualLang":null})");
  auto back = store::PaperMeta::from_json(m.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  (void)test_root();
  fs::path dir = *store::paper_dir("load-case");
  fs::remove_all(dir);
  spit(dir / "meta.json", m.to_json());
  // Metadata without "source.html" means "no such paper": the call succeeds and holds nothing. The
  // outer check is for an error, the inner one for a paper.
  auto no_html = store::load("load-case");
  ASSERT_TRUE(no_html);
  EXPECT_FALSE(*no_html);

  spit(dir / "source.html", "<html>");
  auto stored = store::load(" load-case ");
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error());
  // The folder is found through the cleaned key, but the result carries the key as it was asked
  // for.
  EXPECT_EQ((*stored)->key, " load-case ");
  EXPECT_EQ((*stored)->meta, m);

  spit(dir / "meta.json", R"({"language":"en","engine":"b","warnings":[]})");
  auto broken = store::load("load-case");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("产物说明读不出来：missing field `pages`", 0), 0u) << broken.error();

  // A missing title and an unknown field are both accepted, unlike the missing `pages` above.
  spit(dir / "meta.json", R"({"pages":1,"language":"en","engine":"b","warnings":[],"extra":1})");
  auto untitled = store::load("load-case");
  ASSERT_TRUE(untitled && *untitled);
  EXPECT_FALSE((*untitled)->meta.title);
  store::PaperMeta with_source = (*untitled)->meta;
  with_source.source = "https://example.org/p.pdf";
  ASSERT_TRUE(store::save_meta("load-case", with_source));
  EXPECT_NE(slurp(dir / "meta.json").find(R"("title":null)"), std::string::npos);

  ASSERT_TRUE(store::remove("load-case"));
  EXPECT_FALSE(fs::exists(dir));
  // Removing a paper that was never stored counts as success.
  EXPECT_TRUE(store::remove("never-stored"));
}

TEST(PaperStore, WriteOutputsOrderAndFailure) {
  TempDir dir;
  PaperContract c;
  c.html = "<html>";
  c.assets = {{"figure_1.png", "PNG"}};
  c.blocks = {{"S0.p1", "p", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_TRUE(store::write_outputs(dir.path() / "out", c, sample_meta(), std::string("{\"doc\":1}")));
  EXPECT_EQ(slurp(dir.path() / "out" / "assets" / "figure_1.png"), "PNG");
  // Unset fields of a block are left out, whereas the metadata writes them as null.
  EXPECT_EQ(slurp(dir.path() / "out" / "blocks.json"), R"([{"id":"S0.p1","type":"p","text":"x"}])");
  EXPECT_EQ(slurp(dir.path() / "out" / "docling.json"), "{\"doc\":1}");
  EXPECT_EQ(slurp(dir.path() / "out" / "meta.json"), sample_meta().to_json());

  // A folder standing where "blocks.json" goes makes that write fail: what came before stays, and
  // without "meta.json" the folder never counts as a stored paper.
  fs::path second = dir.path() / "second";
  // The inner folder keeps "blocks.json" from being empty, so even a plain remove could not clear
  // the way.
  fs::create_directories(second / "blocks.json" / "inner");
  auto r = store::write_outputs(second, c, sample_meta(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(second / "source.html"));
  EXPECT_TRUE(fs::exists(second / "structure.json"));
  EXPECT_FALSE(fs::exists(second / "meta.json"));
}

TEST(PaperStore, ContentTypes) {
  struct Case { const char* name; const char* type; };
  // The extension is compared without regard to case. An unknown, missing or empty one falls back
  // to the general binary type, and "htm" counts as unknown.
  for (const Case& c : {Case{"figure_3.PNG", "image/png"}, Case{"a.jpeg", "image/jpeg"}, Case{"x.JPG", "image/jpeg"},
                        Case{"page.htm", "application/octet-stream"}, Case{"README", "application/octet-stream"},
                        Case{"a.", "application/octet-stream"}, Case{"source.html", "text/html; charset=utf-8"},
                        Case{"blocks.json", "application/json; charset=utf-8"}, Case{"o.pdf", "application/pdf"},
                        Case{"i.svg", "image/svg+xml"}, Case{"i.webp", "image/webp"}, Case{"i.gif", "image/gif"}}) {
    EXPECT_EQ(store::content_type(c.name), c.type) << c.name;
  }
}
