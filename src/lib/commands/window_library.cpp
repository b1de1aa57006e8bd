// The window's own commands (item-by-item library edits and paging, the search as the window shows
// it, the paper store listing): not in the specified table, added after it.
#include <utility>

#include "core/time.hpp"
#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/store_listing.hpp"
#include "desktop_shell/base/database.hpp"
#include "viewpoint_store/domain/library_items.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;

Result<domain::LibraryKind> kind_arg(const Args& a) {
  auto text = a.text("kind");
  if (!text) return core::fail(text.error());
  auto kind = domain::library_kind(*text);
  if (!kind) return core::fail(a.invalid_text("kind", kind.error()));
  return *kind;
}

Result<core::Json> fields_arg(const Args& a) {
  const core::Json* fields = a.find("fields");
  if (!fields) return core::fail(a.missing_text("fields"));
  return *fields;
}

Result<std::filesystem::path> db_arg(const Args& a) {
  auto given = a.opt_text("dbPath");
  if (!given) return core::fail(given.error());
  return store::resolve_database_path(*given);
}

OrderedJson hits_json(const std::vector<store::DesktopLocalRagHitRecord>& hits) {
  OrderedJson out = OrderedJson::array();
  for (const auto& hit : hits) out.push_back(store::to_json(hit));
  return out;
}

}  // namespace

void add_window_library_commands(CommandTable& table) {
  table.add(sync("window_list_library_page", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(kind, kind_arg(a));
    VESSA_ARG(offset, a.opt_u64("offset"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    VESSA_ARG(contains, a.opt_text("contains"));
    VESSA_ARG(path, db_arg(a));
    auto page = domain::list_library_page_at(path, kind, offset.value_or(0), limit.value_or(domain::kLibraryPageDefault),
                                             contains);
    if (!page) return core::fail(page.error());
    OrderedJson out = OrderedJson::object();
    out["total"] = page->total;
    out["offset"] = page->offset;
    out["items"] = OrderedJson::array();
    for (auto& item : page->items) out["items"].push_back(std::move(item));
    return out;
  }));
  table.add(sync("window_get_library_item", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(kind, kind_arg(a));
    VESSA_ARG(id, a.text("id"));
    VESSA_ARG(path, db_arg(a));
    auto item = domain::get_library_item_at(path, kind, id);
    if (!item) return core::fail(item.error());
    return *item ? std::move(**item) : OrderedJson(nullptr);
  }));
  table.add(sync("window_create_library_item", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(kind, kind_arg(a));
    VESSA_ARG(fields, fields_arg(a));
    VESSA_ARG(path, db_arg(a));
    return domain::create_library_item_at(path, kind, fields);
  }));
  table.add(sync("window_update_library_item", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(kind, kind_arg(a));
    VESSA_ARG(id, a.text("id"));
    VESSA_ARG(fields, fields_arg(a));
    VESSA_ARG(path, db_arg(a));
    return domain::update_library_item_at(path, kind, id, fields);
  }));
  table.add(sync("window_delete_library_item", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(kind, kind_arg(a));
    VESSA_ARG(id, a.text("id"));
    VESSA_ARG(path, db_arg(a));
    auto deleted = domain::delete_library_item_at(path, kind, id);
    if (!deleted) return core::fail(deleted.error());
    return OrderedJson(*deleted);
  }));
  table.add(sync("window_search_knowledge", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(query, a.text("query"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    VESSA_ARG(scope, a.opt_text("scope"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(path, db_arg(a));
    auto found = domain::search_for_window_at(path, query, static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(20), 200)),
                                              scope, workspace_id);
    if (!found) return core::fail(found.error());
    OrderedJson out = OrderedJson::object();
    out["matches"] = hits_json(found->matches);
    out["related"] = hits_json(found->related);
    return out;
  }));
  table.add(sync("window_list_stored_papers", [](const Args&) -> Result<OrderedJson> {
    auto papers = paper_engine::store::list_stored_papers();
    if (!papers) return core::fail(papers.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& paper : *papers) {
      OrderedJson item = OrderedJson::object();
      item["key"] = paper.key;
      item["meta"] = OrderedJson::parse(paper.meta.to_json());
      item["convertedAt"] = core::format_timestamp_z(paper.converted_at);
      item["hasBilingual"] = paper.has_bilingual;
      out.push_back(std::move(item));
    }
    return out;
  }));
}

}  // namespace vessa::lib
