/*
 * Reads the program's JSON into Node trees with a hand-written recursive-descent Parser that walks
 * the text once, counting lines and columns, so every error and every value's end carries a
 * position. parse checks UTF-8 over the whole text first, then runs the Parser, whose failures are
 * thrown as Error and turned into an error text ending in at(). from_value builds position-less
 * Nodes from an nlohmann document, to_generic turns Nodes back into one, and type_phrase names a
 * Node for messages.
 */
#include "core/strict_json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace brivok::sjson {

std::string at(const Pos& p) {
  if (p.line == 0) return "";
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }

namespace {

// Thrown by fail anywhere inside Parser and caught only in parse, so the parsing methods never
// pass failures back by return value.
struct Error {
  std::string msg;
  Pos pos;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Node document() {
    skip_ws();
    if (eof()) fail("EOF while parsing a value");
    Node n = value(0);
    skip_ws();
    if (!eof()) {
      bump();
      fail("trailing characters");
    }
    return n;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  Pos pos() const { return Pos{line_, col_}; }
  // Columns count bytes, not characters: col_ is the number of bytes consumed on the current line,
  // so after a bump it is the 1-based column of the byte just consumed; a newline resets it to 0
  // and starts the next line.
  void bump() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  [[noreturn]] void fail(std::string msg) { throw Error{std::move(msg), pos()}; }

  void skip_ws() {
    while (!eof()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bump();
      else break;
    }
  }

  // Matches the keyword byte by byte from its first letter: "nul" at the end fails as EOF, "nulx"
  // fails on the x. Nothing checks what follows, so "nullx" is caught later as trailing characters
  // or a missing separator.
  void literal(const char* word) {
    for (const char* w = word; *w; ++w) {
      if (eof()) fail("EOF while parsing a value");
      if (s_[i_] != *w) {
        bump();
        fail("expected ident");
      }
      bump();
    }
  }

  // depth counts open containers: array and object receive depth + 1 and check it in enter, so
  // with kMaxDepth 256 the 256th nested array passes and the 257th fails.
  Node value(int depth) {
    if (eof()) fail("EOF while parsing a value");
    Node n;
    switch (peek()) {
      case 'n':
        literal("null");
        n.kind = Kind::Null;
        break;
      case 't':
        literal("true");
        n.kind = Kind::Bool;
        n.boolean = true;
        break;
      case 'f':
        literal("false");
        n.kind = Kind::Bool;
        break;
      case '"':
        n.kind = Kind::String;
        n.text = string();
        break;
      case '[':
        array(n, depth + 1);
        break;
      case '{':
        object(n, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(n);
        } else {
          bump();
          fail("expected value");
        }
    }
    // end is the position of the value's last byte, because bump leaves col_ on the byte it just
    // consumed.
    n.end = Pos{line_, col_};
    return n;
  }

  // At least one digit is required here, as after a '.', after an 'e' and its optional sign, and
  // after a leading minus.
  void digits() {
    if (eof() || peek() < '0' || peek() > '9') {
      if (!eof()) bump();
      fail(eof() ? "EOF while parsing a value" : "invalid number");
    }
    while (!eof() && peek() >= '0' && peek() <= '9') bump();
  }

  // The literal is kept in text as written rather than converted, so integers of any length
  // survive; a leading 0 may not be followed by another digit ("01" fails), and only a fraction or
  // an exponent clears integer.
  void number(Node& n) {
    std::size_t start = i_;
    n.kind = Kind::Number;
    n.integer = true;
    if (peek() == '-') {
      n.negative = true;
      bump();
    }
    if (eof()) fail("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      if (!eof() && peek() >= '0' && peek() <= '9') {
        bump();
        fail("invalid number");
      }
    } else {
      digits();
    }
    if (!eof() && peek() == '.') {
      n.integer = false;
      bump();
      digits();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      n.integer = false;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      digits();
    }
    n.text.assign(s_.substr(start, i_ - start));
    // Only fractions and exponents are range-checked; from_chars reports out of range for both
    // overflow and underflow, so overflows decides: 1e400 fails, 1e-400 is accepted.
    if (!n.integer) {
      double d = 0;
      auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
      if (r.ec == std::errc::result_out_of_range && overflows(n.text)) fail("number out of range");
    }
  }

  // Whether an out-of-range literal is too large (rather than too small).
  static bool overflows(const std::string& lit) {
    // mag becomes the decimal exponent of the leading nonzero digit: 123.4 gives 3 - 0 - 1 = 2;
    // 0.005 starts at -1 and loses one per zero after the point, giving -3.
    std::size_t k = lit[0] == '-' ? 1 : 0;
    long long mag = 0;
    std::size_t int_start = k;
    while (k < lit.size() && lit[k] >= '0' && lit[k] <= '9') ++k;
    std::string_view ip(lit.data() + int_start, k - int_start);
    std::size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      mag = static_cast<long long>(ip.size() - nz) - 1;
    } else {
      mag = -1;
      if (k < lit.size() && lit[k] == '.') {
        std::size_t f = k + 1;
        while (f < lit.size() && lit[f] == '0') ++f, --mag;
      }
    }
    // The written exponent is added to mag; one too long for long long decides by its sign alone.
    // Since this runs only on literals from_chars already found out of range, a positive magnitude
    // means too large: 1e400 gives 0 + 400.
    std::size_t e = lit.find_first_of("eE");
    if (e != std::string::npos) {
      long long ex = 0;
      const char* b = lit.data() + e + 1;
      if (*b == '+') ++b;
      auto r = std::from_chars(b, lit.data() + lit.size(), ex);
      if (r.ec == std::errc::result_out_of_range) return *b != '-';
      mag += ex;
    }
    return mag > 0;
  }

  // Reads exactly four hex digits of either case into a 16-bit value, consuming each before
  // judging it, so a bad digit is reported at its own column.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail("EOF while parsing a string");
      unsigned char c = peek();
      bump();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail("invalid escape");
    }
    return v;
  }


  // Called with the parser on the opening quote; returns the decoded bytes after consuming the
  // closing one. Bytes of 0x80 and above are copied unchanged, relying on parse's UTF-8 check,
  // while raw bytes below 0x20 must be escaped.
  std::string string() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      if (c < 0x20) {
        bump();
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        bump();
        continue;
      }
      bump();
      if (eof()) fail("EOF while parsing a string");
      unsigned char e = peek();
      bump();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') fail("unexpected end of hex escape");
            bump();
            if (eof() || peek() != 'u') fail("unexpected end of hex escape");
            bump();
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  void enter(int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
  }

  // An empty array returns early; otherwise the loop handles the first item too, and a ']' right
  // after a comma fails as a trailing comma.
  void array(Node& n, int depth) {
    n.kind = Kind::Array;
    enter(depth);
    bump();  // [
    skip_ws();
    if (!eof() && peek() == ']') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (!eof() && peek() == ']') {
        bump();
        fail("trailing comma");
      }
      n.items.push_back(value(depth));
      skip_ws();
      if (eof()) fail("EOF while parsing a list");
      if (peek() == ',') {
        bump();
        continue;
      }
      if (peek() == ']') {
        bump();
        return;
      }
      bump();
      fail("expected `,` or `]`");
    }
  }

  // keys and items grow in step, so keys[k] names items[k]; repeated keys are all kept in document
  // order, and key_ends records the position of each key's closing quote.
  void object(Node& n, int depth) {
    n.kind = Kind::Object;
    enter(depth);
    bump();  // {
    skip_ws();
    if (!eof() && peek() == '}') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      if (peek() == '}') {
        bump();
        fail("trailing comma");
      }
      if (peek() != '"') {
        bump();
        fail("key must be a string");
      }
      n.keys.push_back(string());
      n.key_ends.push_back(pos());
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      if (peek() != ':') {
        bump();
        fail("expected `:`");
      }
      bump();
      skip_ws();
      n.items.push_back(value(depth));
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      if (peek() == ',') {
        bump();
        continue;
      }
      if (peek() == '}') {
        bump();
        return;
      }
      bump();
      fail("expected `,` or `}`");
    }
  }

  // s_ only views the caller's text, which must outlive the Parser; i_ is a byte offset, line_
  // starts at 1 and col_ at 0.
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
};

}  // namespace

// The whole text is checked as UTF-8 before parsing, so the Parser can copy string bytes
// unchecked; an invalid byte anywhere fails without a position.
Result<Node> parse(std::string_view text) {
  if (!valid_utf8(text)) return err("stream did not contain valid UTF-8");
  try {
    Parser p(text);
    return p.document();
  } catch (const Error& e) {
    return err(e.msg + at(e.pos));
  }
}

// String values are quoted through nlohmann's dump with invalid UTF-8 replaced instead of
// throwing, so a string from from_value holding bad bytes still yields a phrase.
std::string type_phrase(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Kind::String: return "string " + nlohmann::json(n.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::Number: return (n.integer ? "integer `" : "floating point `") + n.text + "`";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Numbers keep nlohmann's dump text, so integer 5 becomes "5"; floats stay non-integer whatever
// their dump looks like. A binary value becomes an empty array and a discarded one a null.
Node from_value(const nlohmann::ordered_json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      n.kind = Kind::Null;
      break;
    case nlohmann::ordered_json::value_t::boolean:
      n.kind = Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::ordered_json::value_t::string:
      n.kind = Kind::String;
      n.text = v.get<std::string>();
      break;
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      n.kind = Kind::Number;
      n.integer = true;
      n.text = v.dump();
      n.negative = !n.text.empty() && n.text[0] == '-';
      break;
    case nlohmann::ordered_json::value_t::number_float:
      n.kind = Kind::Number;
      n.text = v.dump();
      n.negative = !n.text.empty() && n.text[0] == '-';
      break;
    case nlohmann::ordered_json::value_t::array:
      n.kind = Kind::Array;
      for (const auto& item : v) n.items.push_back(from_value(item));
      break;
    case nlohmann::ordered_json::value_t::object:
      n.kind = Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.keys.push_back(it.key());
        n.key_ends.push_back(Pos{});
        n.items.push_back(from_value(it.value()));
      }
      break;
    case nlohmann::ordered_json::value_t::binary:
      n.kind = Kind::Array;
      break;
  }
  return n;
}

// Numbers are rebuilt from their literal: a non-negative integer as uint64_t, a negative one as
// int64_t, and a double when it does not fit, so 18446744073709551616 becomes a double.
nlohmann::json to_generic(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::String: return n.text;
    case Kind::Number: {
      const char* b = n.text.data();
      const char* e = b + n.text.size();
      if (n.integer && !n.negative) {
        std::uint64_t u = 0;
        if (std::from_chars(b, e, u).ec == std::errc()) return u;
      } else if (n.integer) {
        std::int64_t s = 0;
        if (std::from_chars(b, e, s).ec == std::errc()) return s;
      }
      double d = 0;
      std::from_chars(b, e, d);
      return d;
    }
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n.items) a.push_back(to_generic(item));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // operator[] assigns, so a repeated key keeps its last value, and nlohmann::json orders the
      // keys itself.
      for (std::size_t k = 0; k < n.keys.size(); ++k) o[n.keys[k]] = to_generic(n.items[k]);
      return o;
    }
  }
  return nullptr;
}

}  // namespace brivok::sjson
