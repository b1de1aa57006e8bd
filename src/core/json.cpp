/*
 * Reads JSON text into a tree of Nodes that carry the positions of their values, converts such
 * trees to Json and back, and writes Json and OrderedJson values as text. Parsing runs through
 * TextReader, whose methods share one cursor: a method that succeeds leaves it just past what it
 * accepted, and one that fails stores a message and returns false, which document turns into the
 * failed Result. The as_ functions then check a Node's kind and range, and word their errors from
 * describe plus the stored position. Writing recurses through write_value, while CompactText
 * appends strings and numbers straight to its own buffer.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vessa::core::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or the length of its
// maximal ill-formed prefix as a negative number (at least -1), so callers can replace or reject it.
int utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII
  // characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0 a second byte below A0 would encode something under U+0800, which has a shorter
    // form. The F0 bound below does the same for values under U+10000.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 can never start a sequence, so just
    // that one byte is ill-formed.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char c = b(i + k);
    // Only the first continuation byte has the narrowed range; later ones take the full 80..BF.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The k bytes before this one were acceptable, so they form the ill-formed prefix and this
    // byte is left to be read afresh. For E2 82 41 the loop stops at k = 2 and returns -2, and the
    // 41 is then seen as a plain "A".
    if (c < l || c > h) return -k;
  }
  return need + 1;
}

std::string position_text(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Recursive-descent reader over the whole text. Positions follow one rule: the column is the number
// of bytes consumed on the line when the fault was noticed; a fault in the byte being looked at
// counts that byte as consumed.
class TextReader {
 public:
  // The reader only views the text, which must stay alive until document returns. The resulting
  // Nodes hold their own strings.
  explicit TextReader(std::string_view text) : s_(text) {}

  // One value with optional whitespace around it is the whole text; anything after it is an error.
  // A tree that was partly filled when a fault came up is dropped.
  Result<Node> document() {
    Node root;
    if (!value(root, 0)) return fail(error_);
    skip_ws();
    if (i_ < s_.size()) return fail(peek_error("trailing characters"));
    return root;
  }

 private:
  std::string_view s_;
  // Index of the next unread byte. Methods test it against the size before reading, so the text
  // needs no terminator.
  std::size_t i_ = 0;
  // This and line_start_ are advanced in skip_ws alone. That is enough because a raw newline
  // inside a string is refused as a control character, and no other token can contain one.
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  // Message of the fault that stopped the parse, position included. Callers pass the false
  // straight up, so nothing overwrites it.
  std::string error_;

  Position here() const { return Position{line_, i_ - line_start_}; }

  // Counts lines from the beginning of the text instead of using line_, so that it can place an
  // index other than the cursor. The scan runs only when an error message is built.
  Position position_of(std::size_t index) const {
    Position p;
    std::size_t start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++p.line;
        start = k + 1;
      }
    }
    p.column = index - start;
    return p;
  }

  std::string error_at(std::string_view message, std::size_t index) const {
    return std::string(message) + position_text(position_of(index));
  }
  std::string error(std::string_view message) const { return error_at(message, i_); }
  // Counts the byte under the cursor as consumed: in "[1 2]" the 2 has index 3 and is reported at
  // column 4. At the end of the text there is no such byte, so the index stays. If the byte is a
  // newline, the position becomes column 0 of the next line.
  std::string peek_error(std::string_view message) const {
    return error_at(message, i_ < s_.size() ? i_ + 1 : i_);
  }
  // Returns false so that a failing method can store its message and leave in one statement.
  bool set(std::string text) {
    error_ = std::move(text);
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) {
      if (s_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  // Reads one value of any kind into `out`, which must be a fresh Node: the branch for false sets
  // only the kind and relies on the flag's initial value. `depth` is the number of containers
  // already open around this value.
  bool value(Node& out, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
    // Taken after the whitespace, so start is the column before the value's first byte and end the
    // column after its last. In "[12]" the number has start 1 and end 3.
    out.start = here();
    bool ok = false;
    switch (s_[i_]) {
      case 'n':
        ok = ident("null");
        out.kind = Node::Kind::Null;
        break;
      case 't':
        ok = ident("true");
        out.kind = Node::Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        ok = ident("false");
        out.kind = Node::Kind::Bool;
        break;
      case '"':
        out.kind = Node::Kind::String;
        ok = string(out.text);
        break;
      case '[':
        // The outermost container counts as depth 1, so kMaxDepth levels are accepted and the next
        // one is refused. This bounds the recursion between value, array and object, and with it
        // the stack used on deeply nested input.
        if (depth + 1 > kMaxDepth) return set(peek_error("recursion limit exceeded"));
        ok = array(out, depth + 1);
        break;
      case '{':
        if (depth + 1 > kMaxDepth) return set(peek_error("recursion limit exceeded"));
        ok = object(out, depth + 1);
        break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          ok = number(out);
        } else {
          return set(peek_error("expected value"));
        }
    }
    if (!ok) return false;
    out.end = here();
    return true;
  }

  // Matches byte by byte so that the error points at the first wrong letter. What follows the word
  // is left to the caller: "nullx" passes here and fails in document as trailing characters.
  bool ident(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
      if (s_[i_] != c) return set(peek_error("expected ident"));
      ++i_;
    }
    return true;
  }

  // Reads exactly four hex digits, each shifting the earlier ones up by four bits: "00e9" gives 0,
  // 0, 0xE, 0xE9. The byte is consumed before it is judged, so a bad digit is already counted in
  // the reported column and error is used, not peek_error.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return set(error("EOF while parsing a string"));
      char c = s_[i_++];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return set(error("invalid escape"));
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. Serves both
  // string values and object keys.
  bool string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    for (;;) {
      // Plain ASCII is copied a run at a time. The run ends at whatever needs a decision: a quote,
      // a backslash, a control character or the lead of a multi-byte sequence.
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return set(error("EOF while parsing a string"));
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        return set(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        int n = utf8_sequence(s_, i_);
        if (n < 0) {
          // Steps over the ill-formed prefix first, so the reported column includes those bytes.
          i_ += static_cast<std::size_t>(-n);
          return set(error("invalid unicode code point"));
        }
        out.append(s_.data() + i_, static_cast<std::size_t>(n));
        i_ += static_cast<std::size_t>(n);
        continue;
      }
      // backslash
      ++i_;
      if (i_ >= s_.size()) return set(error("EOF while parsing a string"));
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes, so meeting one here is a fault.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Separates text that ends where the second half could still follow from text that
            // continues with something else. It also keeps the next test in bounds: if only one
            // byte is left here it is not a backslash, so the check of s_[i_ + 1] is never
            // reached.
            if (i_ + 1 >= s_.size() && (i_ >= s_.size() || s_[i_] == '\\')) {
              return set(error_at("EOF while parsing a string", s_.size()));
            }
            if (s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return set(error("lone leading surrogate in hex escape"));
            }
            i_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return set(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return set(error("invalid escape"));
      }
    }
  }

  // Digits after '.' or 'e' are required; a missing one at the end of the text is an EOF.
  bool digits_required() {
    if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
    if (!is_digit(s_[i_])) return set(peek_error("invalid number"));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return true;
  }

  // Checks the token against the JSON grammar first and converts it afterwards. Integers that fit
  // 64 bits stay exact as Unsigned or Signed; everything else becomes Float. The caller has
  // already seen a '-' or a digit under the cursor.
  bool number(Node& out) {
    std::size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
    std::size_t int_start = i_;
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
      if (i_ < s_.size() && is_digit(s_[i_])) return set(peek_error("invalid number"));
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return set(peek_error("invalid number"));
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits_required()) return false;
      is_float = true;
    }
    // Marks where the exponent would begin. The range check further down uses it to tell fraction
    // digits from exponent digits.
    std::size_t mantissa_end = i_;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits_required()) return false;
      is_float = true;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t k = int_start; k < int_end; ++k) {
        auto d = static_cast<std::uint64_t>(s_[k] - '0');
        // Tests before multiplying, so the arithmetic cannot wrap. For 18446744073709551615 the
        // last digit 5 gives a bound of 1844674407370955161, which the magnitude just meets; with
        // a last digit of 6 the bound drops by one and the number counts as overflowing.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow && !negative) {
        out.kind = Node::Kind::Unsigned;
        out.u = magnitude;
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // Signed is produced for values below zero only, which as_u64 and as_u32 rely on when they
      // report any Signed node as out of range.
      if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        out.kind = Node::Kind::Signed;
        // The magnitude 2^63 has no positive int64_t counterpart, so the minimum is named directly
        // instead of being negated.
        out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return true;
      }
      // "-0" keeps its sign as a float; integers beyond 64 bits fall through to floating point.
    }

    double value = 0;
    // Converts the whole token including its sign, independent of the locale. The grammar check
    // above has already kept out spellings such as "inf" and "nan" that from_chars would take.
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, value);
    if (ec == std::errc::result_out_of_range) {
      // Tell overflow from underflow by the decimal magnitude: leading digit position plus exponent.
      long long lead = 0;
      std::size_t k = int_start;
      while (k < int_end && s_[k] == '0') ++k;
      // lead is the number of integer digits without leading zeros, or, when there are none, minus
      // the count of zeros right after the point. "12.5e400" gives 2 + 400, an overflow;
      // "0.004e-400" gives -2 - 400, an underflow.
      if (k < int_end) {
        lead = static_cast<long long>(int_end - k);
      } else if (int_end < mantissa_end) {
        std::size_t f = int_end + 1;
        while (f < mantissa_end && s_[f] == '0') ++f;
        lead = -static_cast<long long>(f - (int_end + 1));
      }
      long long exponent = 0;
      if (mantissa_end < i_) {
        std::size_t e = mantissa_end + 1;
        bool neg_exp = false;
        if (s_[e] == '+' || s_[e] == '-') neg_exp = s_[e++] == '-';
        for (; e < i_; ++e) {
          // Stops accumulating once the exponent has reached a million, so a very long run of
          // exponent digits cannot overflow the counter; the sign of the sum is settled long
          // before that.
          if (exponent < 1000000) exponent = exponent * 10 + (s_[e] - '0');
        }
        if (neg_exp) exponent = -exponent;
      }
      if (lead + exponent > 0) return set(error("number out of range"));
      // A number too small for a double is accepted as zero with its sign kept: "-1e-400" reads as
      // -0.0.
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s_.data() + i_) {
      return set(error("invalid number"));
    }
    if (!std::isfinite(value)) return set(error("number out of range"));
    out.kind = Node::Kind::Float;
    out.f = value;
    return true;
  }

  bool array(Node& out, int depth) {
    out.kind = Node::Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return set(error("EOF while parsing a list"));
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // The element is built in place. The reference stays valid while it is read, because nested
      // values grow their own vectors and not this one.
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return set(error("EOF while parsing a list"));
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return set(peek_error("expected `,` or `]`"));
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
      // Looked for here because value would report the bracket as "expected value" instead.
      if (s_[i_] == ']') return set(peek_error("trailing comma"));
    }
  }

  // Keeps every entry in text order, repeated keys included, so a caller can still notice
  // duplicates; they collapse only in to_json.
  bool object(Node& out, int depth) {
    out.kind = Node::Kind::Object;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return set(error("EOF while parsing an object"));
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // The cursor is in bounds on each pass: the end of the text is checked both before the loop
      // and after each comma.
      if (s_[i_] != '"') return set(peek_error("key must be a string"));
      std::string key;
      if (!string(key)) return false;
      // Taken before the whitespace is skipped, so it marks the column just after the key's
      // closing quote: 4 in {"a" :1}.
      Position key_end = here();
      skip_ws();
      if (i_ >= s_.size()) return set(error("EOF while parsing an object"));
      if (s_[i_] != ':') return set(peek_error("expected `:`"));
      ++i_;
      Node item;
      if (!value(item, depth)) return false;
      out.entries.emplace_back(std::move(key), std::move(item));
      // Pushed together with the entry, so in a parsed object key_ends[k] belongs to entries[k].
      out.key_ends.push_back(key_end);
      skip_ws();
      if (i_ >= s_.size()) return set(error("EOF while parsing an object"));
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return set(peek_error("expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return set(error("EOF while parsing a value"));
      if (s_[i_] == '}') return set(peek_error("trailing comma"));
    }
  }
};

// Debug-style quoting for found-value descriptions: quotes, backslashes and control characters
// escaped, everything else as it is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    auto c = static_cast<unsigned char>(ch);
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are control characters too.
    if (c == 0xC2 && k + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[k + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++k;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool is_container(const Node& node) {
  return node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
}

// Position rule for type and value errors: containers are reported where they open, scalars where
// they end. In {"a":12} a complaint about the number says column 7, while a list in the same place
// would be reported at column 5.
std::string at_fault(const Node& node) { return is_container(node) ? at_start(node) : at_end(node); }

// ---- Writing.

void write_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Well-formed sequences are copied unescaped. Each ill-formed prefix becomes one U+FFFD, so
      // bad bytes never fail the write and the output stays valid UTF-8: E2 82 41 is written as
      // one replacement character and "A".
      int n = utf8_sequence(s, i);
      if (n < 0) {
        out += "\xEF\xBF\xBD";
        i += static_cast<std::size_t>(-n);
      } else {
        out.append(s.data() + i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Appends one value to `out`. `level` is the nesting depth of the value itself, so members are
// indented one step deeper and the closing bracket returns to `level`. Object members come in the
// iteration order of J's object type.
template <class J>
void write_value(std::string& out, const J& v, bool pretty, int level) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no notation for NaN or the infinities, so they are written as null.
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case value_t::string:
      write_string(out, v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::binary: {
      const auto& bytes = v.get_binary();
      // Binary data is written as a list of byte values, on one line even in pretty mode.
      out += '[';
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(bytes[k]);
      }
      out += ']';
      return;
    }
    case value_t::array: {
      const auto& items = v.template get_ref<const typename J::array_t&>();
      // Handled first so that an empty list stays "[]" in pretty mode, with no line break between
      // the brackets. Empty objects are treated alike.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_value(out, item, pretty, level + 1);
      }
      if (pretty) newline(out, level);
      out += ']';
      return;
    }
    case value_t::object: {
      const auto& entries = v.template get_ref<const typename J::object_t&>();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, item, pretty, level + 1);
      }
      if (pretty) newline(out, level);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string write(const J& value, bool pretty) {
  std::string out;
  write_value(out, value, pretty, 0);
  return out;
}

}  // namespace

Result<Node> parse_node(std::string_view text) { return TextReader(text).document(); }

// Goes through the Node tree, so syntax errors carry line and column. Positions and repeated keys
// are lost in the conversion.
Result<Json> parse(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return fail(node.error());
  return to_json(*node);
}

// Lets the Node-based readers work on values that did not come from text. Such nodes get no start
// or end, so error texts made from them name no position, and key_ends is not filled for their
// objects.
Node node_of(const Json& value) {
  using nlohmann::detail::value_t;
  Node node;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      break;
    case value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case value_t::number_integer: {
      auto i = value.get<std::int64_t>();
      // Values built in code are signed even when non-negative; text reading calls those unsigned.
      if (i >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.u = static_cast<std::uint64_t>(i);
      } else {
        node.kind = Node::Kind::Signed;
        node.i = i;
      }
      break;
    }
    case value_t::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.u = value.get<std::uint64_t>();
      break;
    case value_t::number_float:
      node.kind = Node::Kind::Float;
      node.f = value.get<double>();
      break;
    case value_t::string:
      node.kind = Node::Kind::String;
      node.text = value.get_ref<const std::string&>();
      break;
    case value_t::binary:
      node.kind = Node::Kind::Array;
      // Becomes an array of unsigned numbers, the same shape that write_value gives binary data.
      for (auto byte : value.get_binary()) {
        Node item;
        item.kind = Node::Kind::Unsigned;
        item.u = byte;
        node.items.push_back(std::move(item));
      }
      break;
    case value_t::array:
      node.kind = Node::Kind::Array;
      node.items.reserve(value.size());
      for (const auto& item : value.get_ref<const Json::array_t&>()) node.items.push_back(node_of(item));
      break;
    case value_t::object:
      node.kind = Node::Kind::Object;
      node.entries.reserve(value.size());
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        node.entries.emplace_back(key, node_of(item));
      }
      break;
  }
  return node;
}

// Builds the Json recursively by filling its array or object storage directly.
Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return Json(nullptr);
    case Node::Kind::Bool: return Json(node.boolean);
    case Node::Kind::Unsigned: return Json(node.u);
    case Node::Kind::Signed: return Json(node.i);
    case Node::Kind::Float: return Json(node.f);
    case Node::Kind::String: return Json(node.text);
    case Node::Kind::Array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(node.items.size());
      for (const auto& item : node.items) items.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      for (const auto& [key, item] : node.entries) entries[key] = to_json(item);  // last one wins
      return out;
    }
  }
  return Json(nullptr);
}

// Words a found value for error messages: scalars with their content, containers by kind only. The
// overload for Node uses the same phrases, so the message does not depend on which form was
// checked.
std::string describe(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return "null";
    case value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case value_t::binary:
    case value_t::array: return "sequence";
    case value_t::object: return "map";
  }
  return "null";
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(node.u) + "`";
    case Node::Kind::Signed: return "integer `" + std::to_string(node.i) + "`";
    case Node::Kind::Float: return "floating point `" + format_float(node.f) + "`";
    case Node::Kind::String: return "string " + debug_quoted(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

// Gives the shortest text that reads back as the same double, always recognisable as a float.
// to_chars picks the shorter of plain and exponent notation, and plain on a tie: 10000 becomes
// "10000.0", while 100000 comes as "1e+05" and is returned as "1e5". A negative zero gives "-0.0".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0.0";
  std::string text(buf, ptr);
  auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Exponent without '+' or leading zeros: 1e21, 1e-7.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // to_chars pads the exponent to two digits, so "07" is cut to "7" here.
  auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// Yields an empty string when the node has no position, so callers can append the result without
// checking.
std::string at_end(const Node& node) { return node.end ? position_text(*node.end) : std::string(); }
std::string at_start(const Node& node) { return node.start ? position_text(*node.start) : std::string(); }

// `found` goes in unquoted, so it should already be phrased as describe does it. No position is
// added here; invalid_type_at does that for a Node.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_type_at(const Node& node, std::string_view expected) {
  return invalid_type(describe(node), expected) + at_fault(node);
}
std::string invalid_value_at(const Node& node, std::string_view expected) {
  return invalid_value(describe(node), expected) + at_fault(node);
}

Result<std::string> as_text(const Node& node) {
  if (node.kind == Node::Kind::String) return node.text;
  return fail(invalid_type_at(node, "a string"));
}

// Null is a success holding an empty optional, distinct from the failed Result that any other
// non-string gives.
Result<std::optional<std::string>> as_opt_text(const Node& node) {
  if (node.kind == Node::Kind::Null) return std::optional<std::string>();
  if (node.kind == Node::Kind::String) return std::optional<std::string>(node.text);
  return fail(invalid_type_at(node, "a string"));
}

Result<bool> as_flag(const Node& node) {
  if (node.kind == Node::Kind::Bool) return node.boolean;
  return fail(invalid_type_at(node, "a boolean"));
}

// Accepts both integer kinds, since non-negative numbers arrive as Unsigned. Above
// 9223372036854775807 the kind is right but the value is not, hence "invalid value". Floats are
// refused even when whole, and so is "-0", which the reader keeps as a Float.
Result<std::int64_t> as_i64(const Node& node) {
  if (node.kind == Node::Kind::Signed) return node.i;
  if (node.kind == Node::Kind::Unsigned) {
    if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value_at(node, "i64"));
    }
    return static_cast<std::int64_t>(node.u);
  }
  return fail(invalid_type_at(node, "i64"));
}

Result<std::uint64_t> as_u64(const Node& node) {
  if (node.kind == Node::Kind::Unsigned) return node.u;
  // A Signed node is below zero, so it is an integer of the wrong range and not of the wrong type.
  if (node.kind == Node::Kind::Signed) return fail(invalid_value_at(node, "u64"));
  return fail(invalid_type_at(node, "u64"));
}

Result<std::uint32_t> as_u32(const Node& node) {
  if (node.kind == Node::Kind::Unsigned) {
    if (node.u > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value_at(node, "u32"));
    return static_cast<std::uint32_t>(node.u);
  }
  if (node.kind == Node::Kind::Signed) return fail(invalid_value_at(node, "u32"));
  return fail(invalid_type_at(node, "u32"));
}

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> as_f64(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Float: return node.f;
    case Node::Kind::Unsigned: return static_cast<double>(node.u);
    case Node::Kind::Signed: return static_cast<double>(node.i);
    default: return fail(invalid_type_at(node, "f64"));
  }
}

// All or nothing: the first item that is not a string, null included, fails the whole list, and
// the error gives that item's position and not the list's.
Result<std::vector<std::string>> as_text_list(const Node& node) {
  if (node.kind != Node::Kind::Array) return fail(invalid_type_at(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto text = as_text(item);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::string write_compact(const OrderedJson& value) { return write(value, false); }
std::string write_pretty(const OrderedJson& value) { return write(value, true); }
std::string write_compact(const Json& value) { return write(value, false); }
std::string write_pretty(const Json& value) { return write(value, true); }

// Appends a quoted string, copying unescaped stretches in one go. Bytes from 0x80 up pass through
// as they are, without the UTF-8 check that write_string makes, so the caller must supply
// well-formed text.
CompactText& CompactText::str(std::string_view s) {
  out_ += '"';
  // Start of the stretch not yet copied. It moves past each escaped byte, and the append after the
  // loop writes what is left.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        static const char* kHex = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      }
    }
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_ += '"';
  return *this;
}

// The notation differs from format_float in the exponent: 1e21 is written "1e+21" here and "1e21"
// there. The library's to_chars requires a finite value, so the null case has to come first.
CompactText& CompactText::num(double v) {
  if (!std::isfinite(v)) return raw("null");
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminator; the pointer it returns marks the end of the digits.
  out_.append(buf, end);
  return *this;
}

}  // namespace vessa::core::json
