/*
 * Collects image addresses from a captured page's HTML and Markdown, downloads them into a folder
 * and points the Markdown at the stored copies. The extractors are plain left-to-right scans that
 * return lists of addresses. The download shares one board between the caller and a few detached
 * threads: fetchers claim addresses and fill result slots, while the caller empties the slots in
 * address order, writes the files and thereby lets the fetchers move on. One deadline bounds both
 * sides. The pairs of address and key it returns are what the Markdown rewrite takes.
 */
#include "extension_bridge/images.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"

namespace vessa::extension_bridge {
namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Looks for the extension anywhere in the value, so "a.png?w=200" passes; the comparison is
// case-sensitive, so "a.PNG" does not.
bool names_image_type(std::string_view value) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (value.find(ext) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// std::unique compares neighbours only: a, a, b, a becomes a, b, a.
void drop_adjacent_repeats(std::vector<std::string>& urls) {
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
}

void drop_repeats(std::vector<std::string>& urls) {
  std::set<std::string_view> seen;
  std::vector<std::string> kept;
  for (auto& url : urls) {
    if (seen.insert(url).second) kept.push_back(std::move(url));
  }
  urls = std::move(kept);
}

std::vector<std::string> extract_image_urls_from_html(std::string_view html) {
  // The form src\s*=\s*"(value with an image extension)", matched left to right without overlaps.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("src", pos)) != std::string_view::npos) {
    std::size_t i = pos + 3;
    while (i < html.size() && regex_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') {
      // A failed match moves on by one character only, so a "src" inside the text just examined
      // can still start a match of its own.
      ++pos;
      continue;
    }
    ++i;
    while (i < html.size() && regex_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '"') {
      ++pos;
      continue;
    }
    std::size_t close = html.find('"', i + 1);
    if (close == std::string_view::npos) {
      ++pos;
      continue;
    }
    std::string_view value = html.substr(i + 1, close - i - 1);
    if (!names_image_type(value)) {
      ++pos;
      continue;
    }
    // A relative or data: value that names an image type is consumed like a match but not
    // collected.
    if (is_web_address(value)) out.emplace_back(value);
    pos = close + 1;
  }
  drop_adjacent_repeats(out);
  return out;
}

std::vector<std::string> extract_image_urls_from_markdown(std::string_view markdown) {
  // The form !\[.*?\]\(([^)]+)\): the alternative text stays on one line, the target runs to the
  // first ")" and holds at least one character.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = markdown.find("![", pos)) != std::string_view::npos) {
    std::size_t line_end = markdown.find('\n', pos + 2);
    bool matched = false;
    std::size_t search = pos + 2;
    for (;;) {
      std::size_t bracket = markdown.find("](", search);
      // A "](" past the end of the line belongs to other text; without this check an unclosed "!["
      // would pair with a later link.
      if (bracket == std::string_view::npos || (line_end != std::string_view::npos && bracket > line_end)) break;
      std::size_t close = markdown.find(')', bracket + 2);
      if (close == std::string_view::npos) break;
      if (close > bracket + 2) {
        std::string_view target = markdown.substr(bracket + 2, close - bracket - 2);
        if (is_web_address(target)) out.emplace_back(target);
        pos = close + 1;
        matched = true;
        break;
      }
      search = bracket + 1;
    }
    if (!matched) pos += 1;
  }
  drop_adjacent_repeats(out);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Fetched {
  core::Result<core::http::Response> response = core::fail("not fetched");
  bool over_limit = false;
};

// The fetches of one capture, shared with its fetch threads, which may outlive the call when an
// answer is late: they then finish on their own and their result is dropped.
struct FetchBoard {
  std::vector<std::string> urls;
  Clock::time_point deadline;
  core::http::Request::Destinations destinations = core::http::Request::Destinations::Public;
  // Guards next, consumed and results while fetchers run. The addresses, deadline and destinations
  // are filled in before the first thread starts and only read afterwards, so fetchers read them
  // without it.
  std::mutex lock;
  std::condition_variable changed;
  std::size_t next = 0;      // the next address to take
  std::size_t consumed = 0;  // results taken by the caller; fetchers stay a few ahead of it
  bool unbounded = false;    // the caller fetches itself, before it takes any result
  // Sized to match urls before any fetch and not resized later, so an index claimed from next
  // stays a valid slot.
  std::vector<std::optional<Fetched>> results;
};

// Bounds the bodies held in memory: with nothing consumed, indexes 0 to 7 may be claimed, and
// index 8 waits until the caller has taken result 0.
constexpr std::size_t kFetchAhead = 8;

// Loop of one fetcher: claim the next index under the lock, fetch without it, then store the
// result and wake the waiters. It ends when no address is left or the deadline has passed.
void fetch_images(const std::shared_ptr<FetchBoard>& board) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock guard(board->lock);
      board->changed.wait_until(guard, board->deadline, [&] {
        return board->next >= board->urls.size() || board->unbounded || board->next < board->consumed + kFetchAhead;
      });
      // The wait also ends at the deadline with its condition still false, so everything is
      // checked again before an index is claimed.
      if (board->next >= board->urls.size() || Clock::now() >= board->deadline ||
          (!board->unbounded && board->next >= board->consumed + kFetchAhead)) {
        return;
      }
      index = board->next++;
    }
    core::http::Request request;
    request.url = board->urls[index];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(board->deadline - Clock::now());
    // The smaller of the per-image limit and the time left: with 20 s left a fetch gets 15 s, with
    // 4 s left it gets 4 s. The floor of 1 ms covers a deadline that passes just after the claim,
    // when the time left is zero or negative.
    request.timeout = std::max(std::chrono::milliseconds(1), std::min<std::chrono::milliseconds>(kImageTimeout, left));
    request.connect_timeout = request.timeout;
    request.destinations = board->destinations;
    Fetched fetched;
    // Reading stops one byte past the limit: an endless or huge answer is never held whole.
    fetched.response = core::http::send_capped(request, kMaxImageBytes, &fetched.over_limit);
    std::lock_guard guard(board->lock);
    board->results[index] = std::move(fetched);
    board->changed.notify_all();
  }
}

// Judged by the address, not by the answer's content type. The first match in this order wins, and
// .jpg, .jpeg and anything else end as "jpg".
std::string extension_for(const std::string& url) {
  if (url.find(".png") != std::string::npos) return "png";
  if (url.find(".gif") != std::string::npos) return "gif";
  if (url.find(".webp") != std::string::npos) return "webp";
  if (url.find(".svg") != std::string::npos) return "svg";
  return "jpg";
}

}  // namespace

// Repeats are not removed here: an address listed twice is fetched twice and counts twice towards
// the limit.
ImageDownloads download_images_to_local(const std::vector<std::string>& urls, const std::filesystem::path& folder) {
  ImageDownloads result;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in each image's write
  auto board = std::make_shared<FetchBoard>();
  board->urls.assign(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(std::min(urls.size(), kMaxImagesPerCapture)));
  board->results.resize(board->urls.size());
  board->deadline = Clock::now() + kImagesTotalTime;
  const char* allow = std::getenv(kAllowLoopbackImagesVariable);
  if (allow && std::string_view(allow) == "1") board->destinations = core::http::Request::Destinations::PublicOrLoopback;

  std::size_t started = 0;
  for (std::size_t i = 0; i < std::min(kImageFetchers, board->urls.size()); ++i) {
    try {
      // Each thread holds its own shared_ptr to the board, so a fetch that ends after this call
      // has returned still writes into live memory.
      std::thread([board] { fetch_images(board); }).detach();
      ++started;
    } catch (const std::system_error&) {
      // Threads already started are enough to carry on with, since any fetcher can take any
      // address.
      break;
    }
  }
  if (started == 0) {
    // No thread to spare: fetch here, within the same time.
    board->unbounded = true;
    // Runs to its end before the loop below consumes anything; without unbounded, the ninth
    // address would wait here until the deadline.
    fetch_images(board);
  }

  for (std::size_t i = 0; i < board->urls.size(); ++i) {
    const std::string& url = board->urls[i];
    std::optional<Fetched> fetched;
    {
      std::unique_lock guard(board->lock);
      // Once the deadline has passed this returns at once, so the remaining slots are still
      // visited and results already there are kept.
      board->changed.wait_until(guard, board->deadline, [&] { return board->results[i].has_value(); });
      if (board->results[i]) fetched = std::move(board->results[i]);
      board->results[i].reset();
      // Set even when the slot stayed empty; this opens the window by one, and the notify wakes
      // fetchers waiting for it.
      board->consumed = i + 1;
      board->changed.notify_all();
    }
    if (!fetched) {
      result.failures.push_back("image " + url + " download error: the capture's time for images (" +
                                std::to_string(kImagesTotalTime.count()) + " s) ran out");
      continue;
    }
    const auto& response = fetched->response;
    if (!response) {
      result.failures.push_back("image " + url + " download error: " + response.error());
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      result.failures.push_back("image " + url + " returned status " + core::http::status_text(response->status));
      continue;
    }
    if (fetched->over_limit) {
      std::string size = std::to_string(response->body.size());
      // The body was cut off at the limit, so the announced length is reported when there is one,
      // otherwise the bytes read.
      if (auto length = response->header("content-length")) size = *length;
      result.failures.push_back("image " + url + " too large (" + size + " bytes)");
      continue;
    }
    // The name comes from a new ULID, so only the extension depends on the page's address.
    const std::string file_name = core::new_ulid() + "." + extension_for(url);
    if (auto written = core::files::write_file_atomic(folder / file_name, response->body); !written) {
      result.failures.push_back("image " + url + " write error: " + written.error());
      continue;
    }
    // The key's prefix is fixed text and does not follow the folder argument.
    result.stored.push_back({url, "articles/images/" + file_name});
  }
  // Addresses past the limit are reported after the others: of 43, 40 are tried and 3 are listed
  // here.
  for (std::size_t i = board->urls.size(); i < urls.size(); ++i) {
    result.failures.push_back("image " + urls[i] + " skipped: a capture keeps at most " +
                              std::to_string(kMaxImagesPerCapture) + " images");
  }
  return result;
}

std::string rewrite_markdown_image_refs(std::string markdown, const std::vector<StoredImage>& stored) {
  std::vector<const StoredImage*> order;
  for (const auto& image : stored) order.push_back(&image);
  // With equal lengths the stored order is kept, so if one address was stored twice, its first key
  // is the one used.
  std::stable_sort(order.begin(), order.end(),
                   [](const StoredImage* a, const StoredImage* b) { return a->url.size() > b->url.size(); });
  for (const auto* image : order) {
    markdown = core::text::replace_all(std::move(markdown), "(" + image->url + ")", "(" + image->key + ")");
  }
  for (const auto* image : order) markdown = core::text::replace_all(std::move(markdown), image->url, image->key);
  return markdown;
}

}  // namespace vessa::extension_bridge
