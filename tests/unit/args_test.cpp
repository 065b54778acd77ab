/*
 * Decodes key "k" of a payload through each Args accessor for a command named "cmd", turning
 * results into JSON text and errors into "ERR:"-prefixed text. A parameterised table covers the
 * accepted and refused shapes of every value kind. The later tests fix exact error texts: the
 * missing-key reason, the path refusal, escaping of control and direction characters inside quoted
 * values, and integers that were built in memory rather than parsed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "commands/args.hpp"
#include "core/text.hpp"
#include "data/records.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

// One entry per Args accessor exercised by decode.
enum class Kind { Text, OptText, Path, OptPath, TypedPath, OptTypedPath, Bool, U16, OptU64, TextList, OptTextMap, EnvEntries };

// Decodes `key` of `payload` by `kind`; gives the decoded value as JSON, or
// the error text prefixed with "ERR:".
std::string decode(Kind kind, const json& payload) {
  // The command is named "cmd", so every error text must contain `cmd`.
  Args a("cmd", payload);
  try {
    switch (kind) {
      case Kind::Text: return json(a.text("k")).dump();
      case Kind::OptText: {
        auto v = a.opt_text("k");
        // "none" marks an absent or null value. No JSON dump is the bare word none, so it cannot
        // clash with a decoded value.
        return v ? json(*v).dump() : "none";
      }
      case Kind::Path: return json(a.path("k")).dump();
      case Kind::OptPath: {
        auto v = a.opt_path("k");
        return v ? json(*v).dump() : "none";
      }
      case Kind::TypedPath: return json(a.typed_path("k")).dump();
      case Kind::OptTypedPath: {
        auto v = a.opt_typed_path("k");
        return v ? json(*v).dump() : "none";
      }
      case Kind::Bool: return json(a.boolean("k")).dump();
      case Kind::U16: return json(a.u16("k")).dump();
      case Kind::OptU64: {
        auto v = a.opt_u64("k");
        return v ? json(*v).dump() : "none";
      }
      case Kind::TextList: return json(a.text_list("k")).dump();
      case Kind::OptTextMap: {
        auto v = a.opt_text_map("k");
        return v ? json(*v).dump() : "none";
      }
      case Kind::EnvEntries: {
        json out = json::array();
        // Each entry goes through its own JSON conversion, which the env_ok case expects as
        // {"key","value"} objects.
        for (const auto& e : a.env_entries("k")) out.push_back(json(e));
        return out.dump();
      }
    }
  } catch (const ArgError& e) {
    // Only ArgError becomes "ERR:". Any other exception escapes and fails the test.
    return std::string("ERR:") + e.what();
  }
  // Reached only for a Kind with no case in the switch.
  return "?";
}

// name becomes the generated test name through the lambda at the end, so it must be unique and use
// only letters, digits and underscores.
struct KindCase {
  const char* name;
  Kind kind;
  std::string payload;  // JSON text of the whole payload
  const char* want;     // decoded JSON, "none", or "ERR" (any rejection)
};

class ArgKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ArgKinds, Decode) {
  const auto& c = GetParam();
  std::string got = decode(c.kind, json::parse(c.payload));
  if (std::string(c.want) == "ERR") {
    // For "ERR" only the prefix, the key and the command are checked. The exact reasons are fixed
    // by the ArgsDecoding tests below.
    ASSERT_EQ(got.rfind("ERR:", 0), 0u) << got;
    EXPECT_NE(got.find("`k`"), std::string::npos) << got;     // names the key
    EXPECT_NE(got.find("`cmd`"), std::string::npos) << got;   // and the command
  } else {
    EXPECT_EQ(got, c.want);
  }
}

// Required kinds refuse absent, null, a wrong type and non-object payloads, while optional kinds
// give none for absent, null or a null payload. Paths refuse C0 controls, DEL and C1 controls but
// allow U+00A0. Typed paths keep surrounding white space unchanged yet refuse any control inside.
// u16 accepts only whole numbers from 0 to 65535, and 1.0 is refused. u64 reaches
// 18446744073709551615. Env entries accept an object with extra fields or a two-element array.
INSTANTIATE_TEST_SUITE_P(
    Args, ArgKinds,
    ::testing::Values(
        KindCase{"text_ok", Kind::Text, R"({"k":"v","other":1})", "\"v\""},
        KindCase{"text_empty_ok", Kind::Text, R"({"k":""})", "\"\""},
        KindCase{"text_absent", Kind::Text, R"({})", "ERR"},
        KindCase{"text_null", Kind::Text, R"({"k":null})", "ERR"},
        KindCase{"text_number", Kind::Text, R"({"k":5})", "ERR"},
        KindCase{"text_payload_array", Kind::Text, R"(["v"])", "ERR"},
        KindCase{"text_payload_string", Kind::Text, R"("k")", "ERR"},
        KindCase{"opt_text_absent", Kind::OptText, R"({})", "none"},
        KindCase{"opt_text_null", Kind::OptText, R"({"k":null})", "none"},
        KindCase{"opt_text_number", Kind::OptText, R"({"k":5})", "ERR"},
        KindCase{"opt_text_payload_null", Kind::OptText, R"(null)", "none"},
        KindCase{"path_ok", Kind::Path, R"({"k":"/home/u/我的 文件 #1.txt"})", R"("/home/u/我的 文件 #1.txt")"},
        KindCase{"path_nul", Kind::Path, R"({"k":"/etc/hostname\u0000x"})", "ERR"},
        KindCase{"path_nul_last", Kind::Path, R"({"k":"a\u0000"})", "ERR"},
        KindCase{"path_line_break", Kind::Path, R"({"k":"a\nb"})", "ERR"},
        KindCase{"path_trailing_tab", Kind::Path, R"({"k":"a\t"})", "ERR"},
        KindCase{"path_unit_separator", Kind::Path, R"({"k":"a\u001f"})", "ERR"},
        KindCase{"path_del", Kind::Path, R"({"k":"a\u007f"})", "ERR"},
        KindCase{"path_c1_control", Kind::Path, R"({"k":"a\u0085b"})", "ERR"},
        KindCase{"path_beyond_controls", Kind::Path, R"({"k":"a\u00a0b"})", "\"a\xc2\xa0" "b\""},
        KindCase{"path_absent", Kind::Path, R"({})", "ERR"},
        KindCase{"path_null", Kind::Path, R"({"k":null})", "ERR"},
        KindCase{"path_number", Kind::Path, R"({"k":5})", "ERR"},
        KindCase{"opt_path_absent", Kind::OptPath, R"({})", "none"},
        KindCase{"opt_path_null", Kind::OptPath, R"({"k":null})", "none"},
        KindCase{"opt_path_nul", Kind::OptPath, R"({"k":"/tmp/x\u0000y"})", "ERR"},
        KindCase{"opt_path_number", Kind::OptPath, R"({"k":5})", "ERR"},
        KindCase{"typed_path_white_space_around", Kind::TypedPath, R"({"k":"\t /data/x\r\n"})", R"("\t /data/x\r\n")"},
        KindCase{"typed_path_nul_at_end", Kind::TypedPath, R"({"k":"/data/x\u0000 "})", "ERR"},
        KindCase{"typed_path_tab_inside", Kind::TypedPath, R"({"k":"/data\t/x"})", "ERR"},
        KindCase{"opt_typed_path_absent", Kind::OptTypedPath, R"({})", "none"},
        KindCase{"opt_typed_path_control", Kind::OptTypedPath, R"({"k":" \u0001/x"})", "ERR"},
        KindCase{"bool_true", Kind::Bool, R"({"k":true})", "true"},
        KindCase{"bool_absent", Kind::Bool, R"({})", "ERR"},
        KindCase{"bool_null", Kind::Bool, R"({"k":null})", "ERR"},
        KindCase{"bool_string", Kind::Bool, R"({"k":"true"})", "ERR"},
        KindCase{"bool_number", Kind::Bool, R"({"k":1})", "ERR"},
        KindCase{"u16_ok", Kind::U16, R"({"k":18901})", "18901"},
        KindCase{"u16_zero", Kind::U16, R"({"k":0})", "0"},
        KindCase{"u16_max", Kind::U16, R"({"k":65535})", "65535"},
        KindCase{"u16_over", Kind::U16, R"({"k":65536})", "ERR"},
        KindCase{"u16_negative", Kind::U16, R"({"k":-1})", "ERR"},
        KindCase{"u16_fraction", Kind::U16, R"({"k":1.5})", "ERR"},
        KindCase{"u16_whole_float", Kind::U16, R"({"k":1.0})", "ERR"},
        KindCase{"u16_string", Kind::U16, R"({"k":"80"})", "ERR"},
        KindCase{"u16_null", Kind::U16, R"({"k":null})", "ERR"},
        KindCase{"u16_absent", Kind::U16, R"({})", "ERR"},
        KindCase{"u64_absent", Kind::OptU64, R"({})", "none"},
        KindCase{"u64_null", Kind::OptU64, R"({"k":null})", "none"},
        KindCase{"u64_big", Kind::OptU64, R"({"k":1000000})", "1000000"},
        KindCase{"u64_max", Kind::OptU64, R"({"k":18446744073709551615})", "18446744073709551615"},
        KindCase{"u64_over", Kind::OptU64, R"({"k":18446744073709551616})", "ERR"},
        KindCase{"u64_negative", Kind::OptU64, R"({"k":-1})", "ERR"},
        KindCase{"u64_fraction", Kind::OptU64, R"({"k":1.5})", "ERR"},
        KindCase{"list_ok", Kind::TextList, R"({"k":["a","b"]})", R"(["a","b"])"},
        KindCase{"list_empty", Kind::TextList, R"({"k":[]})", "[]"},
        KindCase{"list_item_number", Kind::TextList, R"({"k":["a",1]})", "ERR"},
        KindCase{"list_string", Kind::TextList, R"({"k":"a"})", "ERR"},
        KindCase{"list_null", Kind::TextList, R"({"k":null})", "ERR"},
        KindCase{"map_ok", Kind::OptTextMap, R"({"k":{"A":"1"}})", R"({"A":"1"})"},
        KindCase{"map_absent", Kind::OptTextMap, R"({})", "none"},
        KindCase{"map_array", Kind::OptTextMap, R"({"k":[]})", "ERR"},
        KindCase{"map_number_value", Kind::OptTextMap, R"({"k":{"A":1}})", "ERR"},
        KindCase{"env_ok", Kind::EnvEntries, R"({"k":[{"key":"A","value":"1","x":0},["B","2"]]})",
                 R"([{"key":"A","value":"1"},{"key":"B","value":"2"}])"},
        KindCase{"env_missing_value", Kind::EnvEntries, R"({"k":[{"key":"A"}]})", "ERR"},
        KindCase{"env_three_items", Kind::EnvEntries, R"({"k":[["A","1","2"]]})", "ERR"},
        KindCase{"env_null", Kind::EnvEntries, R"({"k":null})", "ERR"},
        KindCase{"env_object", Kind::EnvEntries, R"({"k":{}})", "ERR"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgsDecoding, MissingKeyAndDecoderReasonAreInTheText) {
  // For a missing key, the reason after the colon names the command and key again, without
  // backticks.
  EXPECT_EQ(decode(Kind::Text, json::object()), "ERR:invalid args `k` for command `cmd`: command cmd missing required key k");
  EXPECT_EQ(decode(Kind::EnvEntries, json::parse(R"({"k":[{"key":"A"}]})")),
            "ERR:invalid args `k` for command `cmd`: missing field `value`");
}

TEST(ArgsDecoding, PathRefusalNamesTheValue) {
  EXPECT_EQ(decode(Kind::Path, json{{"k", std::string("/a\0b", 4)}}),
            "ERR:invalid args `k` for command `cmd`: invalid value: string \"/a\\u0000b\", expected a path without NUL "
            "or other control characters");
}

TEST(ArgsDecoding, ControlAndDirectionCharactersInTheErrorAreEscaped) {
  // Shown raw, a direction control makes the error read as another text,
  // and DEL or a C1 control reaches a terminal as one; JSON leaves them raw.
  // Written as a JSON escape each stands for the same character.
  const char32_t controls[] = {0x7F,   0x80,   0x85,   0x9B,   0x9F,   0x061C, 0x200E, 0x200F, 0x202A,
                               0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  // "@" stands for the control.
  struct Form {
    Kind kind;
    const char* payload;
    const char* reason;
  };
  // Each form is refused with the offending string quoted in its reason, covering both "invalid
  // type" and "invalid value" messages.
  const Form forms[] = {
      {Kind::Bool, R"({"k":"yes@.txt"})", R"(invalid type: string "yes@.txt", expected a boolean)"},
      {Kind::U16, R"({"k":"@18901"})", R"(invalid type: string "@18901", expected u16)"},
      {Kind::Path, R"({"k":"/a\u0000@b"})",
       R"(invalid value: string "/a\u0000@b", expected a path without NUL or other control characters)"},
      {Kind::TypedPath, R"({"k":" /a@\u001bb "})",
       R"(invalid value: string " /a@\u001bb ", expected a path without NUL or other control characters)"},
      {Kind::TextList, R"({"k":"@"})", R"(invalid type: string "@", expected a sequence)"},
      {Kind::OptTextMap, R"({"k":"x@"})", R"(invalid type: string "x@", expected a map)"},
      {Kind::EnvEntries, R"({"k":["A@"]})", R"(invalid type: string "A@", expected struct EnvEntry)"},
  };
  // Replaces every '@'. The loop ends because neither the escape text nor the UTF-8 bytes of these
  // characters contain '@'.
  auto put = [](std::string s, const std::string& what) {
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, what);
    return s;
  };
  // The raw character is put into the payload, but only its escape may appear in the error text. A
  // successful decode still passes the raw character through unchanged.
  for (char32_t c : controls) {
    std::string raw;
    // Multi-byte encodings apply here; for example U+0085 becomes the two bytes C2 85.
    append_utf8(raw, c);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(escaped) + " " + f.payload);
      EXPECT_EQ(decode(f.kind, json::parse(put(f.payload, raw))),
                "ERR:invalid args `k` for command `cmd`: " + put(f.reason, escaped));
    }
    // A value that decodes reaches the body as sent.
    EXPECT_EQ(decode(Kind::Text, json{{"k", "a" + raw + "b"}}), json("a" + raw + "b").dump());
  }
}

TEST(ArgsDecoding, IntegersBuiltInMemoryAreAccepted) {
  // Values built in code hold non-negative integers as signed numbers.
  EXPECT_EQ(decode(Kind::U16, json{{"k", 18901}}), "18901");
  // The value 5 is also held signed here and is accepted for u64.
  EXPECT_EQ(decode(Kind::OptU64, json{{"k", 5}}), "5");
  // A negative signed value is still refused, not wrapped around.
  EXPECT_EQ(decode(Kind::U16, json{{"k", -1}}).rfind("ERR:", 0), 0u);
}

}  // namespace
}  // namespace brivok
