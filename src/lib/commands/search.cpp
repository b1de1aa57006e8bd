// The local knowledge search commands: the index and its status, embeddings, the query.
#include <charconv>
#include <cstdlib>

#include "lib/commands/command_helpers.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/rag_commands.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace domain = viewpoint_store::domain;

// The float's own shortest text read back as a double, so the answer shows 0.12345679 rather than
// the widened 0.12345679104328156.
OrderedJson float_number(float value) {
  char buffer[32];
  // to_chars without a precision writes the fewest digits that still read back as the same float.
  // It adds no terminating zero, which strtod needs to know where to stop. Nine digits, a sign, a
  // point and an exponent such as e-38 make 15 characters at most, so `end` stays inside the 32
  // bytes.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  *end = '\0';
  // For 0.1f the buffer holds 0.1, and strtod gives the double nearest to that text; a plain cast
  // would give 0.10000000149011612.
  return OrderedJson(std::strtod(buffer, nullptr));
}

// Shared by the rebuild and the status command, whose domain calls return the same type, so both
// answer with the same JSON form.
Result<OrderedJson> status_answer(const Result<viewpoint_store::rag::DesktopRagIndexStatus>& status) {
  if (!status) return core::fail(status.error());
  return viewpoint_store::rag::to_json(*status);
}
}  // namespace

void add_search_commands(CommandTable& table) {
  table.add(command("rebuild_rag_index", opt_text("dbPath")).run([](const OptText& db_path) {
    return status_answer(domain::rebuild_rag_index(viewpoint_store::Database(db_path)));
  }));
  table.add(command("rag_index_status", opt_text("dbPath")).run([](const OptText& db_path) {
    return status_answer(domain::rag_index_status(viewpoint_store::Database(db_path)));
  }));
  table.add(command("embed_texts", text_list("texts")).run([](const TextList& texts) -> Result<OrderedJson> {
    // Made an array at once, because a default JSON value is null and an empty result has to
    // answer [].
    OrderedJson out = OrderedJson::array();
    for (const auto& vector : domain::embed_texts(texts)) {
      OrderedJson row = OrderedJson::array();
      for (float v : vector) row.push_back(float_number(v));
      out.push_back(std::move(row));
    }
    return out;
  }));
  // The handler's parameters follow the order in which the arguments are declared, so a new
  // argument goes into the same position in both lists.
  table.add(command("query_local_knowledge", text("query"), opt_text("dbPath"), opt_u64("limit"), opt_text("scope"),
                    opt_text("workspaceId"))
                .run([](const Text& query, const OptText& db_path, const OptU64& limit, const OptText& scope,
                        const OptText& workspace_id) -> Result<OrderedJson> {
                  // The limit stays optional: no default or cap is applied here, unlike in
                  // window_search_knowledge.
                  auto hits = domain::query_local_knowledge(viewpoint_store::Database(db_path), query, limit, scope, workspace_id);
                  if (!hits) return core::fail(hits.error());
                  OrderedJson out = OrderedJson::array();
                  for (const auto& hit : *hits) out.push_back(viewpoint_store::to_json(hit));
                  return out;
                }));
}

}  // namespace vessa::lib
