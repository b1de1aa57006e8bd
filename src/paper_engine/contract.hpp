#pragma once
// What the reader-view emitter produces for one paper, and the exact JSON forms of
// "structure.json" and "blocks.json".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessa::paper_engine {

struct ReaderBlock {
  std::string id;
  std::string type;  // "h2", "p" or "img"
  std::string text;
  std::optional<std::uint32_t> level;
  std::optional<std::string> section_kind;  // "sectionKind"
  std::optional<std::string> src;
  std::optional<std::string> alt;

  static core::Result<std::vector<ReaderBlock>> list_from_json(std::string_view bytes);
  bool operator==(const ReaderBlock&) const = default;
};

struct TocItem {
  std::string id;
  std::string title;
  std::uint32_t level = 1;
  std::optional<std::string> number;
};

struct AssetItem {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> caption;
  std::optional<std::string> image_url;
};

struct EquationItem {
  std::string id;
  std::optional<std::string> number;
  std::optional<std::string> tex;
};

struct BibItem {
  std::string id;
  std::optional<std::string> key;
  std::string raw_text;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::optional<std::string> url;
};

struct PaperStructure {
  std::uint32_t version = 1;
  std::string source = "pdf_heuristic";
  std::vector<TocItem> toc;
  std::map<std::string, AssetItem> figures;  // std::string order is byte order
  std::map<std::string, AssetItem> tables;
  std::map<std::string, EquationItem> equations;
  std::map<std::string, BibItem> bibliography;
};

struct ContractAsset {
  std::string name;
  std::string bytes;
};

struct PaperContract {
  std::string html;
  PaperStructure structure;
  std::vector<ReaderBlock> blocks;
  std::vector<ContractAsset> assets;
  std::vector<std::string> warnings;
  std::optional<std::string> title;
  std::uint32_t pages = 0;
};

// Compact JSON: declared key order, absent optional keys left out, non-ASCII text as UTF-8.
std::string blocks_json(const std::vector<ReaderBlock>& blocks);
std::string block_json(const ReaderBlock& block);
std::string structure_json(const PaperStructure& structure);

}  // namespace vessa::paper_engine
