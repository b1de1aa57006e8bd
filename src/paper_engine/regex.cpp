/*
 * Compiles patterns with PCRE2, runs them over byte strings and turns the raw match offsets into
 * Match objects. find and replace_all both go through find_checked, which copies the offsets out
 * and frees PCRE2's match block before returning. A Match keeps a view of the subject and a
 * pointer to its Regex, so both must outlive it. Offsets are byte positions, not character counts.
 */
#include "paper_engine/regex.hpp"

// Has to stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vessa::paper_engine {
namespace {
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }
}  // namespace

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP gives classes such as \w their Unicode meaning; without DOLLAR_ENDONLY, "$" would also
  // match before a final newline.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                        nullptr);
  if (code_ == nullptr) {
    // The patterns are constants of the program: a bad one is a programming error.
    std::fprintf(stderr, "valid static regex\n");
    std::abort();
  }
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

int Regex::group_number(std::string_view name) const {
  // PCRE2 reads the name up to a terminating zero, which a string_view need not have.
  std::string key(name);
  return pcre2_substring_number_from_name(code_of(code_), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t offset) const {
  return find_checked(subject, offset, false);
}

std::optional<Match> Regex::find_checked(std::string_view subject, std::size_t offset, bool checked) const {
  // An offset equal to the size is allowed, so an empty match at the very end can be found.
  if (offset > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_of(code_), nullptr);
  if (data == nullptr) return std::nullopt;
  // Subjects may come from outside as arbitrary bytes: let PCRE2 check UTF-8 and treat bad input as
  // "no match" rather than reading past a broken sequence.
  int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       checked ? PCRE2_NO_UTF_CHECK : 0, data, nullptr);
  // "No match" and real errors are both negative, and callers see the same nullopt for either.
  if (rc < 0) {
    pcre2_match_data_free(data);
    return std::nullopt;
  }
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  Match m;
  m.subject_ = subject;
  m.regex_ = this;
  m.spans_.resize(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    // rc is one more than the highest group that matched, so later pairs are unset too. With
    // "(a)|(b)|(c)" on "b", pairs is 4 and rc is 3: group 1 is PCRE2_UNSET, group 2 is set, group
    // 3 falls to the rc test.
    if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
      m.spans_[i] = {kUnset, kUnset};
    } else {
      m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    }
  }
  pcre2_match_data_free(data);
  return m;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& replace) const {
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool checked = false;
  // pos is where the next search starts, copied the end of the subject text already written.
  // Replacing "x*" by "-" in "axb" gives "-a--b-": empty at 0, "x" at 1, empty at 2 and at the
  // end.
  while (pos <= subject.size()) {
    auto m = find_checked(subject, pos, checked);
    checked = true;  // a successful match means the subject passed PCRE2's UTF-8 check
    if (!m) break;
    out.append(subject.substr(copied, m->start() - copied));
    out += replace(*m);
    copied = m->end();
    if (m->end() == m->start()) {
      // Empty match: step over one whole character so the walk always advances.
      if (m->end() >= subject.size()) break;
      // Later searches skip the UTF-8 check, so pos must stay on a character boundary: from the
      // start of a two-byte character, next goes to 1 and then past the continuation byte to 2.
      std::size_t next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject.substr(m->end(), next - m->end()));
      copied = next;
      pos = next;
    } else {
      pos = m->end();
    }
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

std::optional<std::string_view> Match::group(std::size_t n) const {
  if (n >= spans_.size() || spans_[n].first == kUnset) return std::nullopt;
  return subject_.substr(spans_[n].first, spans_[n].second - spans_[n].first);
}

std::optional<std::string_view> Match::named(std::string_view name) const {
  int n = regex_->group_number(name);
  // An unknown name gives a negative number, which must not reach the cast to size_t.
  if (n < 0) return std::nullopt;
  return group(static_cast<std::size_t>(n));
}

}  // namespace vessa::paper_engine
