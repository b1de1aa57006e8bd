// Article, paper, book and clip captures through the real bridge into a real database and index.
#include <atomic>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "extension_bridge/bridge_fixture.hpp"

namespace vessa::testing {
namespace {

// Parsing into OrderedJson keeps the keys as they stood in the body, so comparing the result fixes
// their order in the reply as well as their names.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  auto parsed = core::OrderedJson::parse(body);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Follows one article from the capture reply to its listing, then to the Markdown file named by
// markdownKey, and from a link in that text to the stored image.
TEST_F(BridgeTest, ArticleWithImagesIsStoredBesideTheDatabaseAndFound) {
  LoopbackSite site;
  // The body mixes line-ending and non-text bytes, so the final equality check would notice an
  // image that was altered on its way to disk.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x07');
  // Atomic because the handlers run on the server's side while the test thread reads the count.
  std::atomic<int> fetches{0};
  site.server().Get("/pics/a.png", [&](const httplib::Request&, httplib::Response& res) {
    ++fetches;
    res.set_content(png, "image/png");
  });
  site.server().Get("/pics/gone.jpg", [&](const httplib::Request&, httplib::Response& res) {
    ++fetches;
    res.status = 404;
    res.set_content("no", "text/plain");
  });
  const std::string a = site.url("/pics/a.png"), gone = site.url("/pics/gone.jpg");
  // Each part of the page serves a later check: the script must vanish, the bold text must become
  // Markdown, the heading must become the summary, and one image loads while the other answers
  // 404.
  const std::string html = "<html><head><title>x</title><script>var s = 'no';</script></head><body>"
                           "<h1>Lighthouse keepers</h1><p>The keepers of <b>Vessa Point</b> logged every storm.</p>"
                           "<img src=\"" + a + "\" alt=\"the tower\"><p>Later, <img src=\"" + gone +
                           "\" alt=\"missing\"> was lost.</p></body></html>";
  auto headers = pair();
  Reply reply = post("/api/article-capture",
                     {{"url", "https://example.org/keepers"},
                      {"articleTitle", "Keepers"},
                      {"siteName", "Example"},
                      {"mainContentHtmlBase64", core::base64_encode(html)}},
                     headers);
  // A failed image does not fail the capture: the reply is still 200, and the loss shows only in
  // imageDiagnostics.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(keys_of(reply.body), (std::vector<std::string>{"articleId", "imageDiagnostics", "message", "ok", "syncStatus"}));
  EXPECT_EQ(reply.text("message"), "article captured for local-first reading");
  EXPECT_EQ(reply.text("syncStatus"), "PENDING_PUSH");
  // Addresses found in the HTML and again in its Markdown are fetched once.
  const std::string failed = "image " + gone + " returned status 404 Not Found";
  EXPECT_EQ(reply.text("imageDiagnostics"), "partial: 1/2 images downloaded; errors: " + failed);
  EXPECT_EQ(fetches, 2);

  auto listed = command("list_local_articles", core::Json::object());
  // The first half of a command result tells whether it succeeded; the second holds the JSON,
  // which is printed when the check fails.
  ASSERT_TRUE(listed.first) << listed.second;
  ASSERT_EQ(listed.second.size(), 1u);
  const auto& article = listed.second[0];
  EXPECT_EQ(article["id"], reply.json["articleId"]);
  // The summary is the first line of the Markdown, heading mark included, not the title that was
  // sent.
  EXPECT_EQ(article["summary"], "# Lighthouse keepers");
  const std::string key = article["markdownKey"];
  ASSERT_TRUE(key.starts_with("articles/") && key.ends_with(".md")) << key;
  // Stored keys are relative to the folder holding the database, for the Markdown as well as for
  // the images it links to.
  const auto folder = db_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(folder / key));

  auto markdown = command("read_local_article_markdown", {{"markdownKey", key}});
  ASSERT_TRUE(markdown.first) << markdown.second;
  const std::string text = markdown.second;
  EXPECT_NE(text.find("The keepers of **Vessa Point** logged every storm."), std::string::npos) << text;
  EXPECT_EQ(text.find("var s"), std::string::npos);
  EXPECT_EQ(text.find(a), std::string::npos) << "the stored image is named by its local key";
  EXPECT_NE(text.find(gone), std::string::npos) << "a failed image keeps its address";
  std::size_t at = text.find("](articles/images/");
  ASSERT_NE(at, std::string::npos) << text;
  // Here at is the position of the closing bracket, so adding 2 skips the bracket and the
  // parenthesis. In "![t](articles/images/x.png)" at is 3, the key starts at 5, the closing
  // parenthesis is at 26, and 26 - 3 - 2 gives the 21 characters of the key.
  std::string image_key = text.substr(at + 2, text.find(')', at) - at - 2);
  auto stored = core::files::read_file(folder / image_key);
  ASSERT_TRUE(stored) << image_key;
  EXPECT_EQ(*stored, png);
  EXPECT_TRUE(image_key.ends_with(".png"));
}

TEST_F(BridgeTest, CaptureImagesComeOnlyFromPublicAddressesAndWithinTheirLimits) {
  LoopbackSite site;
  std::atomic<int> fetches{0};
  // One pattern serves every numbered image and counts each request. The redirecting route below
  // leaves the counter alone, so fetches covers numbered images only.
  site.server().Get(R"(/i/(\d+)\.png)", [&](const httplib::Request&, httplib::Response& res) {
    ++fetches;
    res.set_content("png", "image/png");
  });
  site.server().Get("/hop.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://10.255.255.1/inside.png");
  });
  auto headers = pair();
  auto capture = [&](const std::string& html) {
    return post("/api/article-capture",
                {{"url", "https://example.org/p"}, {"articleTitle", "P"}, {"mainContentHtmlBase64", core::base64_encode(html)}},
                headers);
  };

  // Without the test override, loopback is refused like every private range: nothing is fetched.
  ::unsetenv("VESSA_CAPTURE_IMAGES_ALLOW_LOOPBACK");
  // This address points at the bridge's own ping endpoint, so the page also tries to make the
  // bridge call itself.
  const std::string own = "http://127.0.0.1:" + std::to_string(extension_bridge::bridge_port()) + "/api/ping?x.png";
  Reply refused = capture("<p>t</p><img src=\"" + site.url("/i/1.png") + "\"><img src=\"" + own +
                          "\"><img src=\"http://169.254.169.254/latest.png\"><img src=\"http://[::1]:9/x.png\">");
  ASSERT_EQ(refused.status, 200) << refused.body;
  const std::string diagnostics = refused.text("imageDiagnostics");
  EXPECT_TRUE(diagnostics.starts_with("partial: 0/4 images downloaded; errors: ")) << diagnostics;
  // Four images yield three distinct addresses, because the test site and the bridge both sit on
  // 127.0.0.1. The other two are a link-local address and IPv6 loopback.
  for (const char* address : {"127.0.0.1: not a public address", "169.254.169.254: not a public address", "::1: not a public address"}) {
    EXPECT_NE(diagnostics.find(std::string("refused to connect to ") + address), std::string::npos) << diagnostics;
  }
  EXPECT_EQ(fetches, 0);

  // With loopback let through for the test: a redirect to a private address is refused as well, and
  // a page naming more images than a capture keeps gets the first ones, each fetched once.
  ::setenv("VESSA_CAPTURE_IMAGES_ALLOW_LOOPBACK", "1", 1);
  std::string many = "<p>t</p><img src=\"" + site.url("/hop.png") + "\">";
  // The redirecting image plus these 45 make 46. The limit of 40 takes the redirect and numbers 0
  // to 38; the redirect fails but still uses a place, which leaves 39 downloads and makes number
  // 39 the first one skipped.
  for (int i = 0; i < 45; ++i) many += "<img src=\"" + site.url("/i/" + std::to_string(i) + ".png") + "\">";
  Reply capped = capture(many);
  ASSERT_EQ(capped.status, 200) << capped.body;
  const std::string text = capped.text("imageDiagnostics");
  // The message names the address written in the page, then the redirect target that was refused,
  // so the check is applied again after a redirect and not only to the first address.
  EXPECT_TRUE(text.starts_with("partial: 39/46 images downloaded; errors: image " + site.url("/hop.png") +
                               " download error: refused to connect to 10.255.255.1: not a public address"))
      << text;
  EXPECT_NE(text.find("image " + site.url("/i/39.png") + " skipped: a capture keeps at most 40 images"), std::string::npos);
  // Equal to the number of downloads, so the skipped images were never requested.
  EXPECT_EQ(fetches, 39);
}

TEST_F(BridgeTest, PaperAndClipAreFoundBySearch) {
  auto headers = pair();
  // The unusual words in the selected texts let each later query point at one capture, and the
  // spaces around the title test whether it is stored untouched.
  Reply paper = post("/api/paper-capture",
                     {{"url", "https://arxiv.org/abs/2401.00001"},
                      {"pageTitle", "  Tidal turbines  "},
                      {"selectedText", "Quasiperiodic marmalade oscillations in tidal turbines."},
                      {"authors", {"A. Author", "B. Author"}},
                      {"arxivId", "2401.00001"}},
                     headers);
  ASSERT_EQ(paper.status, 200) << paper.body;
  EXPECT_EQ(keys_of(paper.body), (std::vector<std::string>{"message", "ok", "paperId", "syncStatus"}));
  EXPECT_EQ(paper.text("message"), "paper captured for local-first reading");
  Reply clip = post("/api/clip", {{"selectedText", "The zebrafish quietly crossed the estuary."}, {"url", "https://z.example"}},
                    headers);
  ASSERT_EQ(clip.status, 200) << clip.body;
  // Unlike the paper and book replies, these keys are not in alphabetical order, which is why the
  // raw body is examined.
  EXPECT_EQ(keys_of(clip.body), (std::vector<std::string>{"ok", "message", "queueDepth", "clipId"}));
  // The paper captured just before does not count towards queueDepth; the clip is the only entry.
  EXPECT_EQ(clip.json["queueDepth"], 1);
  Reply book = post("/api/book-capture", {{"url", "https://b.example"}, {"pageTitle", "Sea Charts"}}, headers);
  ASSERT_EQ(book.status, 200) << book.body;
  EXPECT_EQ(keys_of(book.body), (std::vector<std::string>{"bookId", "message", "ok", "syncStatus"}));

  auto papers = command("list_local_papers", core::Json::object());
  ASSERT_TRUE(papers.first);
  EXPECT_EQ(papers.second[0]["title"], "  Tidal turbines  ");
  // No year was sent. The 2024 agrees with the leading 24 of 2401.00001, which appears in both the
  // arxivId and the url.
  EXPECT_EQ(papers.second[0]["year"], 2024);
  EXPECT_EQ(papers.second[0]["authors"], core::Json({"A. Author", "B. Author"}));

  // Each query must return the id given in the matching capture reply, which ties the search index
  // to the stored record. Searching the dumped JSON keeps the test independent of the layout of
  // the hits.
  for (const auto& [query, id] : std::vector<std::pair<std::string, std::string>>{
           {"marmalade", paper.text("paperId")}, {"zebrafish", clip.text("clipId")}}) {
    auto hits = command("query_local_knowledge", {{"query", query}});
    ASSERT_TRUE(hits.first) << hits.second;
    EXPECT_NE(hits.second.dump().find(id), std::string::npos) << query << " " << hits.second.dump();
  }
}

TEST_F(BridgeTest, CaptureBodiesAreCheckedWithTheirTexts) {
  auto headers = pair();
  const std::string html_b64 = core::base64_encode("<p>hello</p>");
  struct Case {
    const char* path;
    std::string body;
    long status;
    std::string message;  // empty: only the status is compared
  };
  // The rows pin how fields are chosen as well as the messages. An empty articleTitle is not
  // rescued by a good pageTitle, and an empty mainContentHtmlBase64 still wins over a filled
  // htmlBase64, so the body ends up empty. Text made only of spaces counts as missing, a repeated
  // key is an error, and a paper does not accept articleTitle in place of pageTitle. In the
  // invalid UTF-8 row, "<p>" takes bytes 0 to 2, so the bad byte is at index 3.
  const std::vector<Case> cases = {
      {"/api/article-capture", "", 400, "EOF while parsing a value at line 1 column 0"},
      {"/api/article-capture", "[]", 400, ""},
      {"/api/article-capture", R"({"url":"u","url":"v","articleTitle":"t","selectedText":"s"})", 400, ""},
      {"/api/article-capture", R"({"url":5,"articleTitle":"t"})", 400, ""},
      {"/api/article-capture", "{\"url\":\"u\",\"articleTitle\":\"t\",\"selectedText\":\"\xff\"}", 400,
       "stream did not contain valid UTF-8"},
      {"/api/article-capture", R"({"url":"u","articleTitle":"","pageTitle":"good","selectedText":"s"})", 400,
       "article capture requires url and articleTitle"},
      {"/api/article-capture", R"({"url":"  ","pageTitle":"t","selectedText":"s"})", 400,
       "article capture requires url and articleTitle"},
      {"/api/article-capture", R"({"url":"u","pageTitle":"t"})", 400,
       "article capture requires mainContentHtmlBase64, htmlBase64, or selectedText"},
      {"/api/article-capture", R"({"url":"u","pageTitle":"t","selectedText":"  "})", 400,
       "article capture requires mainContentHtmlBase64, htmlBase64, or selectedText"},
      {"/api/article-capture", R"({"url":"u","pageTitle":"t","mainContentHtmlBase64":"","htmlBase64":")" + html_b64 + "\"}",
       400, "article body is empty after html-to-markdown conversion"},
      {"/api/article-capture", R"({"url":"u","pageTitle":"t","htmlBase64":"@@@"})", 400, ""},
      {"/api/article-capture", R"({"url":"u","pageTitle":"t","htmlBase64":")" + core::base64_encode("<p>\xc3</p>") + "\"}",
       400, "html_base64 is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"/api/paper-capture", R"({"url":"u","pageTitle":"t"})", 400, "paper capture requires url, pageTitle, and selectedText"},
      {"/api/paper-capture", R"({"url":"u","articleTitle":"t","selectedText":"s"})", 400,
       "paper capture requires url, pageTitle, and selectedText"},
      {"/api/paper-capture", R"({"url":"u","pageTitle":"t","selectedText":"s","authors":["a",1]})", 400, ""},
      {"/api/book-capture", R"({"url":"u","pageTitle":"   "})", 400, "book capture requires url and pageTitle"},
      {"/api/clip-viewpoint", "{}", 500, "clip does not contain enough content to create a viewpoint"},
  };
  for (const auto& c : cases) {
    // The body is sent as raw text because several rows are not valid JSON and could not be built
    // as a JSON value.
    Reply reply = call("POST", c.path, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " -> " << reply.body;
    // The default of true makes a reply without ok fail here too, just like one that reports
    // success.
    EXPECT_FALSE(reply.json.value("ok", true)) << c.body;
    if (!c.message.empty()) { EXPECT_EQ(reply.text("message"), c.message) << c.body; }
    // An error reply carries two fields and nothing more, so no id or sync status may appear
    // beside the message.
    EXPECT_EQ(reply.json.size(), 2u) << reply.body;
  }
  auto articles = command("list_local_articles", core::Json::object());
  ASSERT_TRUE(articles.first);
  // The rejected article captures must leave no row behind, so the checks have to come before
  // anything is stored.
  EXPECT_EQ(articles.second.size(), 0u);
  // Only the clip-viewpoint case stores its clip before failing.
  EXPECT_EQ(call("GET", "/api/ping").json["queueDepth"], 1);
}

TEST_F(BridgeTest, SelectionCaptureAndSummaryCutting) {
  auto headers = pair();
  Reply selection = post("/api/article-capture",
                         {{"url", "u"}, {"pageTitle", "Sel"}, {"selectedText", "  kept as sent  "}}, headers);
  ASSERT_EQ(selection.status, 200) << selection.body;
  // A capture made from selected text has no HTML to take images from, so the field is absent
  // rather than empty.
  EXPECT_FALSE(selection.json.contains("imageDiagnostics"));

  std::string chinese;
  // The character takes 3 bytes in UTF-8, so the line is 240 bytes long although it has only 80
  // characters.
  for (int i = 0; i < 80; ++i) chinese += "灯";
  struct Case {
    std::string line;
    std::string summary;
  };
  // The limit is 200 bytes, not characters: 200 pass unchanged, and 201 are cut to 200 plus dots.
  // In the Chinese line byte 200 falls inside the 67th character, so the cut moves back to 66
  // whole characters, 66 * 3 = 198 bytes.
  const std::vector<Case> cases = {{std::string(200, 'a'), std::string(200, 'a')},
                                   {std::string(201, 'b'), std::string(200, 'b') + "..."},
                                   {chinese, chinese.substr(0, 198) + "..."}};
  for (const auto& c : cases) {
    Reply reply = post("/api/article-capture",
                       {{"url", "u"}, {"pageTitle", "t"}, {"htmlBase64", core::base64_encode("<p>" + c.line + "</p>")}},
                       headers);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Four articles exist by now, so a limit of 10 returns them all.
  auto listed = command("list_local_articles", {{"limit", 10}});
  ASSERT_TRUE(listed.first);
  std::vector<std::string> summaries;
  for (const auto& article : listed.second) summaries.push_back(article["summary"]);
  // The summaries are searched instead of indexed, so the test does not depend on the order of the
  // list. The outer spaces of the selection must survive in its summary.
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "  kept as sent  "), summaries.end());
  for (const auto& c : cases) {
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), c.summary), summaries.end()) << c.summary;
  }
  for (const auto& article : listed.second) {
    // An article made from selected text has no Markdown file, and its key is null rather than an
    // empty string, so readers of the list must allow for that.
    if (article["summary"] == "  kept as sent  ") { EXPECT_TRUE(article["markdownKey"].is_null()); }
  }
}

}  // namespace
}  // namespace vessa::testing
