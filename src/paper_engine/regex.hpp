#pragma once
// A thin PCRE2 layer with the semantics the paper reader's patterns are written for: Unicode-aware
// classes, leftmost-first alternation, named groups, "$" only at the very end. Each pattern is
// compiled once per process in its own slot.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::paper_engine {

class Regex;

// One successful match: byte spans of the whole match and of every group.
class Match {
 public:
  // Group by number (0: the whole match); nullopt when the group did not take part.
  std::optional<std::string_view> group(std::size_t n) const;
  std::optional<std::string_view> named(std::string_view name) const;
  std::size_t start() const { return spans_[0].first; }
  std::size_t end() const { return spans_[0].second; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos when unset
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern);  // stops the process on a bad pattern
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // Every non-overlapping match from left to right replaced by what `replace` makes of it.
  std::string replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const;
  int group_number(std::string_view name) const;

 private:
  std::optional<Match> find_checked(std::string_view subject, std::size_t offset, bool checked) const;
  void* code_ = nullptr;
};

}  // namespace vessa::paper_engine
