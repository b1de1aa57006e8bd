/*
 * Keeps one JSON tree in the shape the reader's parser expects and grows it call by call; build()
 * then sends the text of that tree through the real parser, so a test works on a document that was
 * read, not put together by hand. An item is shown only once its reference is placed in the body
 * or under something placed there. References are not checked when they are used, which lets a
 * test build cycles and items that nothing points to.
 */
#pragma once
// Builds small converter documents for tests: items are appended to their collections and the
// returned reference text can be put into the body, a group or a caption list.
#include <string>

#include <nlohmann/json.hpp>

#include "paper_engine/model.hpp"

namespace paper_test {

class DocBuilder {
 public:
  DocBuilder() {
    doc_ = {{"body", {{"children", nlohmann::json::array()}}},
            {"texts", nlohmann::json::array()},
            {"groups", nlohmann::json::array()},
            {"pictures", nlohmann::json::array()},
            {"tables", nlohmann::json::array()},
            {"pages", nlohmann::json::object()}};
  }

  // A text item; `extra` keys are merged into it (level, prov, formatting, hyperlink ...).
  std::string text(const std::string& label, const std::string& text, nlohmann::json extra = nlohmann::json::object()) {
    // The size before the push is the index the new item will get, so the first text is #/texts/0.
    // Items are never removed, which keeps references already handed out valid.
    std::string ref = "#/texts/" + std::to_string(doc_["texts"].size());
    nlohmann::json item = {{"label", label}, {"text", text}, {"self_ref", ref}};
    // Keys in extra win over those set above, so a test can even replace the label or the
    // reference to itself.
    item.update(extra);
    doc_["texts"].push_back(item);
    return ref;
  }
  std::string group(const std::string& label, const std::vector<std::string>& children,
                    nlohmann::json extra = nlohmann::json::object()) {
    std::string ref = "#/groups/" + std::to_string(doc_["groups"].size());
    nlohmann::json item = {{"label", label}, {"self_ref", ref}, {"children", refs(children)}};
    item.update(extra);
    doc_["groups"].push_back(item);
    return ref;
  }
  std::string picture(const std::vector<std::string>& captions, nlohmann::json extra = nlohmann::json::object()) {
    std::string ref = "#/pictures/" + std::to_string(doc_["pictures"].size());
    nlohmann::json item = {{"captions", refs(captions)}};
    item.update(extra);
    doc_["pictures"].push_back(item);
    return ref;
  }
  std::string table(const std::vector<std::string>& captions, nlohmann::json data) {
    std::string ref = "#/tables/" + std::to_string(doc_["tables"].size());
    nlohmann::json item = {{"captions", refs(captions)}};
    // A null leaves the key out altogether, which gives a table without data, not one with empty
    // data.
    if (!data.is_null()) item["data"] = data;
    doc_["tables"].push_back(item);
    return ref;
  }
  void page(std::uint32_t no, double width, double height) {
    doc_["pages"][std::to_string(no)] = {{"page_no", no}, {"size", {{"width", width}, {"height", height}}}};
  }
  // Children of an item already added (by its reference).
  void set_children(const std::string& ref, const std::vector<std::string>& children) { item(ref)["children"] = refs(children); }
  void set(const std::string& ref, const std::string& key, nlohmann::json value) { item(ref)[key] = value; }
  void body(const std::vector<std::string>& children) {
    // Appends, so a second call continues the body and does not replace it.
    for (const auto& c : children) doc_["body"]["children"].push_back({{"$ref", c}});
  }

  std::string json() const { return doc_.dump(); }
  vessa::paper_engine::DoclingDoc build() const {
    auto d = vessa::paper_engine::DoclingDoc::from_json(json());
    // A document the parser refuses ends the test with its message, before any expectation is
    // checked against it.
    if (!d) throw std::runtime_error(d.error());
    return *d;
  }

  static nlohmann::json refs(const std::vector<std::string>& children) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : children) out.push_back({{"$ref", c}});
    return out;
  }
  static nlohmann::json prov(std::uint32_t page) { return nlohmann::json::array({{{"page_no", page}}}); }

 private:
  // Takes references handed out by this builder. With an index past the end, the non-const []
  // would lengthen the array with nulls and raise no error.
  nlohmann::json& item(const std::string& ref) {
    auto slash = ref.rfind('/');
    std::string coll = ref.substr(2, slash - 2);
    return doc_[coll][std::stoul(ref.substr(slash + 1))];
  }
  nlohmann::json doc_;
};

}  // namespace paper_test
