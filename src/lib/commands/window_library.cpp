// The window's own commands (item-by-item library edits and paging, the search as the window shows
// it, the paper store listing): not in the specified table, added after it.
#include <algorithm>
#include <utility>

#include "core/time.hpp"
#include "lib/commands/command_helpers.hpp"
#include "paper_engine/store_listing.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_items.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;

// The library kind by its name; an unknown one is refused as that argument's value.
Arg<domain::LibraryKind> kind_arg() {
  // The conversion is chained onto the text reader, so it happens while arguments are decoded:
  // handlers receive a ready LibraryKind, and an unknown name is refused before any library is
  // resolved. Using invalid_text gives that refusal the same form as a wrongly typed argument.
  return then(text("kind"), [](const Args& a, const std::string& name) -> Result<domain::LibraryKind> {
    auto kind = domain::library_kind(name);
    if (!kind) return core::fail(a.invalid_text("kind", kind.error()));
    return *kind;
  });
}

// The library the call names, resolved before the call's other checks, so that a refused path is
// the answer whatever else is wrong.
Result<store::Database> database(const OptText& given) {
  // The first Database exists only to resolve the path. The one returned is built from the
  // resolved path, so the rest of the call works on a fixed location and not on an optional that
  // may be empty.
  auto path = store::Database(given).path();
  if (!path) return core::fail(path.error());
  return store::Database(*path);
}

// Used for both halves of a search answer, so matches and related items have the same form.
OrderedJson hits_json(const std::vector<store::DesktopLocalRagHitRecord>& hits) {
  OrderedJson out = OrderedJson::array();
  for (const auto& hit : hits) out.push_back(store::to_json(hit));
  return out;
}

}  // namespace

// Six of the seven handlers call database() first and return its error before doing anything else.
// The seventh lists the paper store and takes no arguments.
void add_window_library_commands(CommandTable& table) {
  table.add(command("window_list_library_page", kind_arg(), opt_u64("offset"), opt_u64("limit"), opt_text("contains"),
                    opt_text("dbPath"))
                .run([](domain::LibraryKind kind, const OptU64& offset, const OptU64& limit, const OptText& contains,
                        const OptText& db_path) -> Result<OrderedJson> {
                  auto db = database(db_path);
                  if (!db) return core::fail(db.error());
                  // Missing paging arguments become offset 0 and kLibraryPageDefault; a limit that
                  // was given is passed on without a cap. An absent `contains` stays an empty
                  // optional.
                  auto page = domain::list_library_page(*db, kind, offset.value_or(0),
                                                        limit.value_or(domain::kLibraryPageDefault), contains);
                  if (!page) return core::fail(page.error());
                  OrderedJson out = OrderedJson::object();
                  // Total and offset are taken from the page, not from the arguments, so the
                  // window reads what the listing itself reports.
                  out["total"] = page->total;
                  out["offset"] = page->offset;
                  // Without this line an empty page would leave the key out of the answer, since
                  // the loop below would never touch it.
                  out["items"] = OrderedJson::array();
                  // The page is local to this call, so its items are moved out and must not be
                  // read afterwards.
                  for (auto& item : page->items) out["items"].push_back(std::move(item));
                  return out;
                }));
  table.add(command("window_get_library_item", kind_arg(), text("id"), opt_text("dbPath"))
                .run([](domain::LibraryKind kind, const Text& id, const OptText& db_path) -> Result<OrderedJson> {
                  auto db = database(db_path);
                  if (!db) return core::fail(db.error());
                  auto item = domain::get_library_item(*db, kind, id);
                  if (!item) return core::fail(item.error());
                  // Two layers are unwrapped: the Result was checked above, and the optional
                  // inside it may still be empty. An item that is not found therefore resolves
                  // with null and does not reject.
                  return *item ? std::move(**item) : OrderedJson(nullptr);
                }));
  table.add(
      command("window_create_library_item", kind_arg(), value("fields"), opt_text("dbPath"))
          .run([](domain::LibraryKind kind, const core::Json& fields, const OptText& db_path) -> Result<OrderedJson> {
            auto db = database(db_path);
            if (!db) return core::fail(db.error());
            // The fields arrive as plain JSON and this handler checks nothing in them; judging
            // them against the kind is left to the domain call, whose Result is the answer as it
            // stands.
            return domain::create_library_item(*db, kind, fields);
          }));
  table.add(command("window_update_library_item", kind_arg(), text("id"), value("fields"), opt_text("dbPath"))
                .run([](domain::LibraryKind kind, const Text& id, const core::Json& fields,
                        const OptText& db_path) -> Result<OrderedJson> {
                  auto db = database(db_path);
                  if (!db) return core::fail(db.error());
                  // Same division of work as in the create command, with the id choosing the item
                  // to change.
                  return domain::update_library_item(*db, kind, id, fields);
                }));
  table.add(command("window_delete_library_item", kind_arg(), text("id"), opt_text("dbPath"))
                .run([](domain::LibraryKind kind, const Text& id, const OptText& db_path) -> Result<OrderedJson> {
                  auto db = database(db_path);
                  if (!db) return core::fail(db.error());
                  auto deleted = domain::delete_library_item(*db, kind, id);
                  if (!deleted) return core::fail(deleted.error());
                  // Passes on the value the deletion reports, unlike desktop_delete_workspace,
                  // which answers null.
                  return OrderedJson(*deleted);
                }));
  table.add(command("window_search_knowledge", text("query"), opt_u64("limit"), opt_text("scope"),
                    opt_text("workspaceId"), opt_text("dbPath"))
                .run([](const Text& query, const OptU64& limit, const OptText& scope, const OptText& workspace_id,
                        const OptText& db_path) -> Result<OrderedJson> {
                  auto db = database(db_path);
                  if (!db) return core::fail(db.error());
                  // An absent limit becomes 20 and a larger one than 200 is cut: 50 stays 50, 500
                  // becomes 200. The cap is applied to the 64-bit value before the cast, so
                  // narrowing to size_t cannot lose bits.
                  auto found = domain::search_for_window(
                      *db, query, static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(20), 200)), scope,
                      workspace_id);
                  if (!found) return core::fail(found.error());
                  OrderedJson out = OrderedJson::object();
                  // The two groups keep their own keys, and a group without hits is [].
                  out["matches"] = hits_json(found->matches);
                  out["related"] = hits_json(found->related);
                  return out;
                }));
  table.add(command("window_list_stored_papers").run([]() -> Result<OrderedJson> {
    auto papers = paper_engine::store::list_stored_papers();
    if (!papers) return core::fail(papers.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& paper : *papers) {
      OrderedJson item = OrderedJson::object();
      item["key"] = paper.key;
      // The metadata is serialized to text and parsed again so that it nests as JSON and not as a
      // quoted string. parse throws on malformed text; run_command catches that, so the whole
      // listing is rejected.
      item["meta"] = OrderedJson::parse(paper.meta.to_json());
      item["convertedAt"] = core::format_timestamp_z(paper.converted_at);
      item["hasBilingual"] = paper.has_bilingual;
      out.push_back(std::move(item));
    }
    return out;
  }));
}

}  // namespace vessa::lib
