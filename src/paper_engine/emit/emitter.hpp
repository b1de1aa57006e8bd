#pragma once
// The reader-view emitter: walks the element sequence of one document once and writes the reader
// HTML page, the structure, the block list and the image assets.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paper_engine/contract.hpp"
#include "paper_engine/layout.hpp"
#include "paper_engine/model.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::emit {

struct FormulaRequest {
  BBox bbox;
  double page_width = 0;
  double page_height = 0;
  std::uint32_t page_no = 0;
};

struct FormulaImage {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using FormulaRenderer = std::function<std::optional<FormulaImage>(const FormulaRequest&)>;

// The one entry point: never fails; a missing language means "en". A caller that does not name the
// document's source gets its "title" label read, as our converter writes it.
PaperContract emit(const DoclingDoc& doc, const std::optional<std::string>& language,
                   const FormulaRenderer& renderer, DocumentSource source = DocumentSource::OwnConverter);

class Emitter {
 public:
  Emitter(const DoclingDoc& doc, const FormulaRenderer& renderer, const std::vector<Elem>& elems,
          const Layout& layout);

  void run(const std::vector<Elem>& elems, const Layout& layout);
  PaperContract finish(const std::optional<std::string>& language) &&;

  void push_block(std::string id, std::string type, std::string text, std::optional<std::uint32_t> level,
                  std::optional<std::string> section_kind);
  std::string push_asset(std::string name, std::string bytes);
  void render_element(const Elem& elem);
  std::string inline_html(const TextItem& item);
  std::string children_html(const TextItem& item);
  std::string page_attr(const std::vector<Provenance>& prov);

  // Paragraphs, lists and footnotes.
  void render_paragraph(const TextItem& item);
  void render_footnote(const TextItem& item);
  void render_list(const GroupItem& group, std::uint32_t depth);
  void render_inline_group(const GroupItem& group);
  void render_float_notes(const std::vector<RefNode>& notes);
  std::string run_html(const TextItem& item);

  // Links inside escaped text.
  std::string link_references(const std::string& escaped);
  std::string link_assets(const std::string& escaped, bool figures);
  std::string citation_html(std::string_view piece, bool& linked);
  std::string bib_link(std::uint32_t number, bool& linked);

  // Sections.
  void open_section(const text::Heading& heading, std::string_view raw, std::uint32_t level, bool is_bibliography);
  void close_sections(std::uint32_t depth);

  // Read access for tests of the lookup maps.
  const std::map<std::string, std::string>& bib_keys() const { return bib_keys_; }
  const std::map<std::string, std::vector<const GroupItem*>>& child_groups() const { return child_groups_; }
  std::uint32_t base_level() const { return base_level_; }

 private:
  // Recursion guards for inline runs: depth-limited and each text item rendered once per call.
  struct RunGuard {
    std::vector<bool> seen;
    std::uint32_t depth = 0;
  };
  std::string run_html_guarded(const TextItem& item, RunGuard& guard);
  std::string children_html_guarded(const TextItem& item, RunGuard& guard);
  bool enter(const TextItem& item, RunGuard& guard);
  void leave(const TextItem& item, RunGuard& guard);

  void render_paragraph_at(const TextItem& item, std::uint32_t run_in_depth);
  void render_note(const std::string& text, const std::vector<Provenance>& prov);
  void render_list_guarded(const GroupItem& group, std::uint32_t depth, std::vector<bool>& on_path);
  std::string paragraph_id();
  void heading_step(const Elem& elem, std::size_t index, bool is_bibliography, const Layout& layout);
  void write_bibliography_entry(const BibliographyEntry& entry);
  void close_abstract();
  void render_code(const TextItem& item);
  void render_formula(const TextItem& item);
  void render_picture(const PictureItem& item);
  void render_table(const TableItem& item);

  std::string body_;
  PaperStructure structure_;
  std::vector<ReaderBlock> blocks_;
  std::vector<ContractAsset> assets_;
  std::vector<std::string> warnings_;
  std::vector<std::string> footnote_marks_;
  std::vector<std::pair<std::uint32_t, std::string>> sections_;
  std::optional<std::string> title_;
  std::optional<char> last_letter_;
  std::uint32_t letter_depth_ = 0;
  const DoclingDoc& doc_;
  const FormulaRenderer& formula_renderer_;
  std::map<std::string, std::string> figure_ids_;
  std::map<std::string, std::string> table_ids_;
  std::map<std::string, std::vector<const GroupItem*>> child_groups_;
  // Fixed ids ("abstract", "S0.p1") can come round again; a repeat gets "-2", "-3", ...
  std::set<std::string> used_ids_;
  std::string abstract_id_ = "abstract";
  std::string unique_id(std::string base);
  std::map<std::string, std::string> bib_keys_;
  std::uint32_t subsection_count_ = 0;
  std::uint32_t subsubsection_count_ = 0;
  std::uint32_t base_level_ = 1;
  std::int32_t level_offset_ = 0;
  std::uint32_t section_count_ = 0;
  std::uint32_t paragraph_count_ = 0;
  std::uint32_t figure_count_ = 0;
  std::uint32_t table_count_ = 0;
  std::uint32_t equation_count_ = 0;
  std::uint32_t list_count_ = 0;
  std::uint32_t max_page_ = 0;
  bool in_bibliography_ = false;
  bool in_abstract_ = false;
  int id_mode_ = 0;
  const std::vector<BibliographyEntry>* entries_ = nullptr;
};

}  // namespace vessa::paper_engine::emit
