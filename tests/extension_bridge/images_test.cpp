// Image addresses of a capture, their download into the images folder, and the Markdown rewrite.
#include "core/files.hpp"
#include "extension_bridge/bridge_fixture.hpp"
#include "extension_bridge/images.hpp"

namespace vessa::testing {
namespace {
namespace bridge = extension_bridge;
using List = std::vector<std::string>;

// Runs each text through both extractors, so a row also shows that HTML images are not picked up
// as Markdown and the other way round.
TEST(CaptureImages, AddressesFromHtmlAndMarkdown) {
  struct Case {
    std::string text;
    List html;
    List markdown;
  };
  // The HTML side wants a double-quoted absolute address with a lower-case extension, takes
  // data-src as well, and leaves &amp; undecoded. Only neighbouring repeats are merged: 1, 1, 2, 1
  // becomes 1, 2, 1. The Markdown side accepts X.PNG, keeps a title as part of the address, and
  // skips an alt text that spans two lines.
  const std::vector<Case> cases = {
      {R"(<img src="https://a.example/x.png">)", {"https://a.example/x.png"}, {}},
      {R"(<img src='https://a.example/x.png'><img src=https://a.example/y.png><img srcset="https://a.example/z.png 2x">)", {}, {}},
      {R"(<img data-src = "https://a.example/lazy.webp?w=2">)", {"https://a.example/lazy.webp?w=2"}, {}},
      {R"(<img src="https://a.example/X.PNG">)", {}, {}},
      {R"(<img src="/rel.png"><img src="//cdn.example/p.png"><img src="p.png">)", {}, {}},
      {R"(<img src="https://a.example/q.png?a=1&amp;b=2">)", {"https://a.example/q.png?a=1&amp;b=2"}, {}},
      {R"(<img src="https://a.example/1.gif"><img src="https://a.example/1.gif"><img src="https://a.example/2.gif"><img src="https://a.example/1.gif">)",
       {"https://a.example/1.gif", "https://a.example/2.gif", "https://a.example/1.gif"}, {}},
      {"![x](https://m.example/X.PNG) ![t](https://m.example/a.png \"title\") ![](/local.png)", {},
       {"https://m.example/X.PNG", "https://m.example/a.png \"title\""}},
      {"![split\nalt](https://m.example/a.png) ![a]() ![b](https://m.example/b.jpg)", {}, {"https://m.example/b.jpg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::extract_image_urls_from_html(c.text), c.html) << c.text;
    EXPECT_EQ(bridge::extract_image_urls_from_markdown(c.text), c.markdown) << c.text;
  }
}

TEST(CaptureImages, RewriteReplacesWholeTargetsLongestFirst) {
  // The first address is a prefix of the second. Replacing it first would turn the second target
  // into articles/images/A.png?size=2, so the longer one has to be handled before it, whatever the
  // order of this list.
  const std::vector<bridge::StoredImage> stored = {{"https://a.example/p.png", "articles/images/A.png"},
                                                   {"https://a.example/p.png?size=2", "articles/images/B.png"}};
  const std::string md = "![a](https://a.example/p.png) ![b](https://a.example/p.png?size=2) see https://a.example/p.png";
  EXPECT_EQ(bridge::rewrite_markdown_image_refs(md, stored),
            "![a](articles/images/A.png) ![b](articles/images/B.png) see articles/images/A.png");
}

// Mixes good and bad addresses in one call: one failure must not stop the rest, and both result
// lists keep the order of the input.
TEST(CaptureImages, DownloadsStoreBodiesAndReportEachFailure) {
  LoopbackSite site;
  site.server().Get("/ok.gif", [](const httplib::Request&, httplib::Response& res) { res.set_content("GIF89a", "image/gif"); });
  // A 204 has no body but is still a success, so it is stored as an empty file.
  site.server().Get("/empty.png", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  site.server().Get("/teapot.svg", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("x", "text/plain");
  });
  // A body of exactly kMaxImageBytes is still accepted. The address has no extension, so .jpg has
  // to come from the content type.
  site.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bridge::kMaxImageBytes, 'e'), "image/jpeg");
  });
  // This provider never signals an end, so the download finishes only if the client stops reading
  // by itself.
  site.server().Get("/endless.webp", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/webp", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(1 << 20, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  TempDir dir;
  const auto folder = dir / "articles" / "images";
  // The last two addresses give no HTTP response at all, so their messages are matched only up to
  // the part that does not depend on the network library.
  const List urls = {site.url("/ok.gif"), site.url("/empty.png"), site.url("/teapot.svg"), site.url("/exact"),
                     site.url("/endless.webp"), "http://127.0.0.1:1/x.png", "no address at all"};
  auto result = bridge::download_images_to_local(urls, folder);
  ASSERT_EQ(result.stored.size(), 3u);
  EXPECT_EQ(result.stored[0].url, urls[0]);
  EXPECT_TRUE(result.stored[0].key.starts_with("articles/images/") && result.stored[0].key.ends_with(".gif"));
  EXPECT_TRUE(result.stored[1].key.ends_with(".png"));
  EXPECT_TRUE(result.stored[2].key.ends_with(".jpg"));
  // Keys begin with articles/images/, so they are resolved against dir and not against folder.
  EXPECT_EQ(*core::files::read_file(dir / result.stored[0].key), "GIF89a");
  EXPECT_EQ(*core::files::read_file(dir / result.stored[1].key), "");
  EXPECT_EQ(std::filesystem::file_size(dir / result.stored[2].key), bridge::kMaxImageBytes);
  ASSERT_EQ(result.failures.size(), 4u);
  EXPECT_EQ(result.failures[0], "image " + urls[2] + " returned status 500 Internal Server Error");
  // 20971521 is 20 × 1048576 + 1: reading stopped one byte past 20 MiB, not at the end of a 1 MiB
  // block.
  EXPECT_EQ(result.failures[1], "image " + urls[4] + " too large (20971521 bytes)");
  EXPECT_TRUE(result.failures[2].starts_with("image http://127.0.0.1:1/x.png download error: ")) << result.failures[2];
  EXPECT_TRUE(result.failures[3].starts_with("image no address at all download error: ")) << result.failures[3];
}

}  // namespace
}  // namespace vessa::testing
