// A strict JSON reader for the program's own files: exactly one value,
// no byte-order mark, no duplicate-key folding, numbers kept as written and
// every value's end position (line, column) recorded for error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace brivok::sjson {

// Deepest nesting of arrays and objects accepted.
inline constexpr int kMaxDepth = 256;

struct Pos {
  std::size_t line = 0;  // 1-based; 0 when the value has no source position
  std::size_t column = 0;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  Pos end;            // position of the value's last character
  bool boolean = false;
  std::string text;   // string value, or the number's literal as written
  bool integer = false;   // number written without fraction and exponent
  bool negative = false;  // number written with a leading minus
  std::vector<Node> items;             // array items, or object member values
  std::vector<std::string> keys;       // object member keys (document order, repeats kept)
  std::vector<Pos> key_ends;           // position after each key
};

// Parses `text` as exactly one JSON value (surrounding space, tab, CR, LF
// allowed). The error text ends with " at line L column C".
Result<Node> parse(std::string_view text);

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// "string \"x\"", "integer `5`", "floating point `1.5`", "null", "sequence", ...
std::string type_phrase(const Node& n);

// " at line L column C", or nothing for a value without position.
std::string at(const Pos& p);

// A parsed value (already validated elsewhere) as a node without positions.
Node from_value(const nlohmann::ordered_json& v);

// The node as a generic document whose objects keep their keys sorted
// (a repeated key keeps its last value).
nlohmann::json to_generic(const Node& n);

}  // namespace brivok::sjson
