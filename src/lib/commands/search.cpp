#include <charconv>
#include <cstdlib>

#include "lib/dispatch.hpp"
#include "viewpoint_store/domain/rag_commands.hpp"

namespace vessa::lib {
namespace {
namespace domain = viewpoint_store::domain;

// The float's own shortest text read back as a double, so the answer shows 0.12345679 rather than
// the widened 0.12345679104328156.
OrderedJson float_number(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  *end = '\0';
  return OrderedJson(std::strtod(buffer, nullptr));
}

Result<OrderedJson> status_answer(const Result<viewpoint_store::rag::DesktopRagIndexStatus>& status) {
  if (!status) return core::fail(status.error());
  return viewpoint_store::rag::to_json(*status);
}
}  // namespace

void add_search_commands(CommandTable& table) {
  table.replace(Command{"rebuild_rag_index", false, [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto db_path = args.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          return status_answer(domain::rebuild_rag_index_at(*db_path));
                        }});
  table.replace(Command{"rag_index_status", false, [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto db_path = args.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          return status_answer(domain::rag_index_status_at(*db_path));
                        }});
  table.replace(Command{"embed_texts", false, [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto texts = args.text_list("texts");
                          if (!texts) return core::fail(texts.error());
                          OrderedJson out = OrderedJson::array();
                          for (const auto& vector : domain::embed_texts(*texts)) {
                            OrderedJson row = OrderedJson::array();
                            for (float v : vector) row.push_back(float_number(v));
                            out.push_back(std::move(row));
                          }
                          return out;
                        }});
  table.replace(Command{"query_local_knowledge", false, [](const Args& args, AppHandle&) -> Result<OrderedJson> {
                          auto query = args.text("query");
                          if (!query) return core::fail(query.error());
                          auto db_path = args.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          auto limit = args.opt_u64("limit");
                          if (!limit) return core::fail(limit.error());
                          auto scope = args.opt_text("scope");
                          if (!scope) return core::fail(scope.error());
                          auto workspace_id = args.opt_text("workspaceId");
                          if (!workspace_id) return core::fail(workspace_id.error());
                          auto hits = domain::query_local_knowledge(*query, *db_path, *limit, *scope, *workspace_id);
                          if (!hits) return core::fail(hits.error());
                          OrderedJson out = OrderedJson::array();
                          for (const auto& hit : *hits) out.push_back(viewpoint_store::to_json(hit));
                          return out;
                        }});
}

}  // namespace vessa::lib
