// Vocabulary cards of the extension as flashcards, their review results, and the two routes the
// desktop does not serve.
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/workspace_routes.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;
using core::sqlite::Connection;
using core::sqlite::Statement;

// Sync writes this into source_type and compares stored rows with it, while the review query
// repeats the text inside its SQL. The two must change together, and rows stored under an older
// value would then be refused as another source's.
constexpr std::string_view kSourceType = "EXTENSION_VOCABULARY";
// Followed by the extension id to form a card's source: id "abc" gives "extension-vocabulary:abc".
// This is what keeps the cards of two extensions apart.
constexpr std::string_view kSourcePrefix = "extension-vocabulary:";

// One card as the extension sends it. The level is taken as it comes and only gets its lower bound
// when the flashcard is built.
struct VocabularyCardPayload {
  std::string id, kind, word, translation;
  std::int64_t level = 0;
  std::optional<std::string> context_snapshot, source_url;
};

const json::Shape<VocabularyCardPayload>& card_shape() {
  using P = VocabularyCardPayload;
  // Ties each camelCase JSON key to a member. Being static, it is built on the first call and
  // lives on, so the returned reference stays valid.
  static const json::Shape<P> shape{
      "VocabularyCardPayload",
      {json::text_field("id", &P::id), json::text_field("kind", &P::kind), json::text_field("word", &P::word),
       json::text_field("translation", &P::translation), json::i64_field("level", &P::level),
       json::opt_text_field("contextSnapshot", &P::context_snapshot),
       json::opt_text_field("sourceUrl", &P::source_url)}};
  return shape;
}

struct VocabularySyncPayload {
  std::vector<VocabularyCardPayload> cards;
  // Echoed in the reply together with synced_at; neither is compared with the number of cards
  // received.
  std::int64_t total_entries = 0;
  std::string synced_at;
};

const json::Shape<VocabularySyncPayload>& sync_shape() {
  using P = VocabularySyncPayload;
  // The list field is given the card_shape function itself, so each element of "cards" is
  // described by the card shape above.
  static const json::Shape<P> shape{"VocabularySyncPayload",
                                    {json::list_field("cards", &P::cards, &card_shape),
                                     json::i64_field("totalEntries", &P::total_entries),
                                     json::text_field("syncedAt", &P::synced_at)}};
  return shape;
}

// A card id becomes a flashcard id: it must be a plain name, never a path or an empty text.
bool plain_card_id(const std::string& id) {
  // The explicit length 3 makes the zero byte part of the forbidden set; without it the text would
  // end after the backslash.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// What sync needs from an existing row: the two source fields decide who owns it, the rest is the
// review state to keep. A field without a value lets the caller choose the default.
struct StoredCard {
  std::optional<std::string> source_type;
  std::optional<std::string> source;
  std::optional<std::int64_t> level, review_count, days_until_review, rep, interval;
  std::optional<std::string> last_reviewed_at, created_at;
  std::optional<double> ease;
};

// The row that holds this id now, whatever its source; nullopt when there is none (or it cannot be read).
std::optional<StoredCard> stored_card(const Connection& db, const std::string& id) {
  // The getters below go by column position, 0 for source_type up to 9 for interval, so a change
  // to this list must be matched there.
  auto row = db.prepare(
      "SELECT source_type, source, level, review_count, days_until_review, last_reviewed_at, created_at, ease, rep, "
      "interval FROM flashcards WHERE id = ?1");
  if (!row || !row->bind(1, id)) return std::nullopt;
  auto has = row->step();
  if (!has || !*has) return std::nullopt;
  // Turns a getter's result into an optional, dropping the error, so one unreadable column does
  // not discard the whole row.
  auto opt = [](auto value) { return value ? std::optional(*value) : std::nullopt; };
  StoredCard card;
  if (auto v = row->get_opt_text(0)) card.source_type = *v;
  if (auto v = row->get_text(1)) card.source = *v;
  card.level = opt(row->get_i64(2));
  card.review_count = opt(row->get_i64(3));
  card.days_until_review = opt(row->get_i64(4));
  if (auto v = row->get_opt_text(5)) card.last_reviewed_at = *v;
  card.created_at = opt(row->get_text(6));
  card.ease = opt(row->get_f64(7));
  card.rep = opt(row->get_i64(8));
  card.interval = opt(row->get_i64(9));
  return card;
}

}  // namespace

// Handles each card on its own: one refused or failed card is listed in the reply and the loop
// goes on, so a 200 reply may cover a partly written batch. Only a failed check, payload or
// database opening ends the request early.
HttpReply handle_vocabulary_sync(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto payload = read_payload(request, origin, sync_shape());
  if (!payload) return std::move(payload.error());
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  // The schema's own failure is the answer, not a later "no such table".
  auto db = viewpoint_store::local_connection(*db_path);
  if (!db) return write_error_response(500, origin, db.error());
  // Read once, so all cards of a batch carry the same updated_at and the new ones the same
  // created_at.
  const std::string now = core::current_timestamp();
  const std::string source = std::string(kSourcePrefix) + *extension_id;

  // Each card ends either here or in skipped, so the two add up to the cards received: of 5 cards
  // with one bad id and one id in use, 3 are synced and 2 skipped.
  std::int64_t synced = 0;
  // Cards not written, each with the reason, so the extension can tell the user which and why.
  core::OrderedJson skipped = core::OrderedJson::array();
  auto skip = [&](const std::string& id, std::string reason) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = id;
    entry["reason"] = std::move(reason);
    skipped.push_back(std::move(entry));
  };
  for (const auto& card : payload->cards) {
    if (!plain_card_id(card.id)) {
      skip(card.id, "card id is empty or not a plain name");
      continue;
    }
    // Looked up afresh for each card, inside the loop. A row lacking a source type or source
    // counts as someone else's, because an empty optional never equals a text.
    std::optional<StoredCard> stored = stored_card(*db, card.id);
    // An id held by a flashcard of another source, or of another extension, is never taken over.
    if (stored && (stored->source_type != kSourceType || stored->source != source)) {
      skip(card.id, "card id is already used by another flashcard");
      continue;
    }
    viewpoint_store::DesktopLocalFlashcardRecord record;
    record.id = card.id;
    record.front = card.word;
    record.back = card.translation;
    // The context becomes part of the back text. Back is built anew from the payload each time, so
    // a re-sync does not append the context twice.
    if (card.context_snapshot) record.back += "\n语境: " + *card.context_snapshot;
    record.source = source;
    record.source_type = std::string(kSourceType);
    // The review route reads this column to tell the extension which card a result belongs to.
    record.source_id = card.id;
    // Levels below 1 are raised to 1, so 0 and -3 both become 1 while 4 stays 4. There is no upper
    // bound here.
    record.level = card.level < 1 ? 1 : card.level;
    // From here to interval are the starting values of a new card; for a card already stored they
    // are replaced below.
    record.days_until_review = 0;
    record.review_count = 0;
    record.ease = 2.5;
    record.rep = 0;
    record.interval = 0;
    record.created_at = now;
    record.updated_at = now;
    // Only the texts and updated_at follow the extension here: a card stored at level 4 and sent
    // again with level 1 stays at 4.
    if (stored) {
      // The review state belongs to the desktop: a re-sync keeps it, the schedule included.
      record.level = stored->level.value_or(record.level);
      record.review_count = stored->review_count.value_or(0);
      record.days_until_review = stored->days_until_review.value_or(0);
      record.last_reviewed_at = stored->last_reviewed_at;
      record.ease = stored->ease.value_or(2.5);
      record.rep = stored->rep.value_or(0);
      record.interval = stored->interval.value_or(0);
      record.created_at = stored->created_at.value_or(now);
    }
    if (auto written = viewpoint_store::domain::upsert_flashcard_record(*db, record); written) {
      ++synced;
    } else {
      skip(card.id, "card could not be written: " + written.error());
    }
  }
  (void)update_last_seen(*extension_id);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["synced"] = synced;
  reply["totalEntries"] = payload->total_entries;
  reply["syncedAt"] = payload->synced_at;
  // The key is absent when every card was written, so a client must not expect an empty list.
  if (!skipped.empty()) reply["skipped"] = std::move(skipped);
  return write_json_response(200, origin, reply);
}

// Reports the desktop's review state of this extension's own cards, the return path of the sync
// route. It changes no flashcard.
HttpReply handle_vocabulary_review_results(const HttpRequest& request, const Origin& origin) {
  // Comes before the pairing check, so rejected requests are recorded too.
  record_bridge_request();
  auto extension_id = check_strict_pairing(request);
  if (!extension_id) return rejection_reply(extension_id.error(), origin);
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  // The schema's own failure is the answer, not a later "no such table".
  auto db = viewpoint_store::local_connection(*db_path);
  if (!db) return write_error_response(500, origin, db.error());
  auto rows = db->prepare(
      "SELECT source_id, level, review_count, last_reviewed_at FROM flashcards "
      "WHERE source_type = 'EXTENSION_VOCABULARY' AND source = ?1");
  if (!rows) return write_error_response(500, origin, rows.error());
  // The source must be composed exactly as in the sync route, or the query finds none of the cards
  // written there.
  if (auto bound = rows->bind(1, std::string(kSourcePrefix) + *extension_id); !bound) {
    return write_error_response(500, origin, bound.error());
  }
  core::OrderedJson results = core::OrderedJson::array();
  for (;;) {
    auto has = rows->step();
    if (!has || !*has) break;
    std::string id;
    if (auto source_id = rows->get_text(0)) id = *source_id;
    // The prefix is 11 characters long, colon included: "vocabulary:run" becomes "run", and an id
    // without it passes unchanged.
    if (id.starts_with("vocabulary:")) id.erase(0, 11);
    auto level = rows->get_i64(1);
    auto count = rows->get_i64(2);
    auto reviewed = rows->get_opt_text(3);
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = id;
    // A level that cannot be read is reported as 1, the lowest level sync writes for a new card,
    // and a missing count below as 0.
    entry["srsLevel"] = level ? *level : 1;
    entry["reviewCount"] = count ? *count : 0;
    // Null stands both for a card without a review time and for a column that could not be read.
    entry["lastReviewedAt"] = reviewed ? json::or_null(*reviewed) : core::OrderedJson(nullptr);
    results.push_back(std::move(entry));
  }
  (void)update_last_seen(*extension_id);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["results"] = std::move(results);
  return write_json_response(200, origin, reply);
}

namespace {
// Checks the extension id before answering 501, so an unknown caller gets the rejection instead of
// the hint. The request body is not read.
HttpReply not_on_desktop(const HttpRequest& request, const Origin& origin, const char* message) {
  record_bridge_request();
  auto extension_id = check_extension_id(request);
  if (!extension_id) return rejection_reply(extension_id.error(), origin);
  return write_error_response(501, origin, message);
}
}  // namespace

HttpReply handle_vocabulary_grammar(const HttpRequest& request, const Origin& origin) {
  return not_on_desktop(request, origin,
                        "vocabulary grammar not available on desktop \u2014 extension should use fallback rule-based "
                        "analysis");
}

HttpReply handle_vocabulary_translate(const HttpRequest& request, const Origin& origin) {
  return not_on_desktop(request, origin,
                        "vocabulary translate not available on desktop \u2014 extension should use fallback dictionary");
}

}  // namespace vessa::extension_bridge
