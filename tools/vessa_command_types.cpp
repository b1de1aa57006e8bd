// vessa-command-types COMMANDS [RECORDS]: writes the front-end's command types (TypeScript) from the
// program's command registrations and, when a second path is given, the types of the records the
// answers carry from the records' field tables. A file is left untouched when its text is already
// the same, so the front-end steps after it do not run again for nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/command_table.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"
#include "viewpoint_store/domain/research/research_records.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/records.hpp"

namespace {

namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
namespace research = vessa::viewpoint_store::domain::workspace_research;

// R is deduced from the table and only its shape is used, so one template serves each record type.
// The blank line in front separates the declarations.
template <class R>
void declare(std::string& out, const store::RecordTable<R>& table) {
  out += "\n" + store::typescript_type(table.shape);
}

// The declarations come out in the order of the calls below. A record reaches the front-end's
// types only if its table is listed here, and a fixed order keeps the text equal between runs,
// which write_if_changed relies on.
std::string typescript_record_types() {
  std::string out =
      "// The records the program's answers carry, written at build time from their field tables\n"
      "// (vessa-command-types): not to be edited.\n"
      "// Stored JSON values (metadata, payloads, actions) are typed `unknown`.\n";
  declare(out, store::rag_hit_table());
  declare(out, store::article_table());
  declare(out, store::paper_table());
  declare(out, store::book_table());
  declare(out, store::annotation_table());
  declare(out, store::viewpoint_table());
  declare(out, store::flashcard_table());
  declare(out, store::extension_clip_table());
  declare(out, domain::workspace_table());
  declare(out, domain::workspace_file_table());
  declare(out, domain::workspace_scan_result_table());
  declare(out, domain::workspace_path_action_result_table());
  declare(out, domain::block_table());
  declare(out, domain::inbox_table());
  declare(out, domain::review_table());
  declare(out, domain::suggestion_table());
  declare(out, domain::dossier_table());
  declare(out, domain::qa_issue_table());
  declare(out, domain::action_result_table());
  declare(out, domain::reader_document_table());
  declare(out, research::activity_table());
  declare(out, research::graph_node_table());
  declare(out, research::graph_edge_table());
  declare(out, research::graph_expand_result_table());
  declare(out, research::merge_conflict_table());
  declare(out, research::task_table());
  declare(out, research::automation_rule_table());
  declare(out, research::automation_run_result_table());
  declare(out, research::audio_track_table());
  declare(out, research::extension_page_context_table());
  declare(out, research::extension_research_session_table());
  return out;
}

// Returns true when the file already holds the text as well as after a successful write; false
// means the reason is already on stderr.
bool write_if_changed(const std::filesystem::path& out, const std::string& text) {
  {
    std::ifstream existing(out, std::ios::binary);
    // A file that does not exist fails the stream test and goes on to the write. The enclosing
    // block closes the reader before the rename replaces the file.
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == text) return true;
  }
  std::error_code ec;
  // A bare file name has no parent to create. A failure here is not reported at once: it shows
  // when the temporary file cannot be opened.
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  // Written beside it and renamed, so a reader never sees half a file.
  const std::filesystem::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    // Buffered text may fail only on its way to the disk, so it is flushed before the test. A
    // failed open ends here too, since the stream stays in its failed state.
    if (!file.flush()) {
      std::fprintf(stderr, "vessa-command-types: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  // The temporary file sits in the same folder, so this is a plain rename that replaces the old
  // file in one step. It also resets ec, so an earlier error from create_directories does not
  // count.
  std::filesystem::rename(temporary, out, ec);
  if (ec) {
    std::fprintf(stderr, "vessa-command-types: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a file cannot be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: vessa-command-types COMMANDS [RECORDS]\n");
    return 2;
  }
  if (!write_if_changed(argv[1], vessa::lib::typescript_command_types(vessa::lib::command_table()))) return 1;
  // Reached only once the command types are in place, so a failure there leaves the records file
  // as it was.
  if (argc == 3 && !write_if_changed(argv[2], typescript_record_types())) return 1;
  return 0;
}
