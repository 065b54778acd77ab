/*
 * Tests the shared helpers: splitting text into slices of the input, taking only the string items
 * of a JSON array, picking checks by exact status, filtering version keys, converting UTF-16 to
 * UTF-8, sizing a folder tree, reading the process arguments and repairing invalid UTF-8. Each
 * test builds its inputs inline and compares the results with literal expectations. The folder
 * test alone writes real files and links under a temporary directory.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "data/helpers.hpp"
#include "platform/fsutil.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {
namespace fs = std::filesystem;

TEST(SharedHelpers, SplitParts) {
  struct {
    std::string text;
    char sep;
    std::vector<std::string> parts;
  } cases[] = {
      {"3.11.9", '.', {"3", "11", "9"}},
      {"3.", '.', {"3", ""}},
      {"", '.', {""}},
      {".a..b.", '.', {"", "a", "", "b", ""}},
      {"abc", ';', {"abc"}},
  };
  for (const auto& c : cases) {
    auto parts = collect_split_parts(c.text, c.sep);
    std::vector<std::string> got(parts.begin(), parts.end());
    EXPECT_EQ(got, c.parts) << c.text;
    // The pointer may equal the end of the text, because a trailing empty part such as the one in
    // "3." starts there.
    for (auto p : parts)  // slices of the input, not copies
      EXPECT_TRUE(p.data() >= c.text.data() && p.data() <= c.text.data() + c.text.size());
  }
}

TEST(SharedHelpers, DiagnosticCheckStrings) {
  EXPECT_EQ(collect_diagnostic_checks(json::parse(R"(["a", 1, null, "b", ["c"], {"d": "e"}, true])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_diagnostic_checks(json::array()).empty());
  EXPECT_TRUE(collect_diagnostic_checks(json::parse("[1, 2]")).empty());
}

TEST(SharedHelpers, FailedChecksAreExactAndReferenceTheInput) {
  std::vector<DiagnosticCheck> checks(5);
  // Only the exact lowercase "fail" matches, so case, a trailing space and "failed" all miss and
  // just indexes 0 and 4 remain.
  const char* statuses[] = {"fail", "Fail", "fail ", "failed", "fail"};
  for (int i = 0; i < 5; ++i) {
    checks[i].status = statuses[i];
    checks[i].id = std::to_string(i);
  }
  auto failed = collect_failed_checks(checks);
  ASSERT_EQ(failed.size(), 2u);
  // Comparing addresses shows that the result refers to the caller's elements rather than to
  // copies.
  EXPECT_EQ(&failed[0].get(), &checks[0]);
  EXPECT_EQ(&failed[1].get(), &checks[4]);
}

TEST(SharedHelpers, DropPrereleaseVersions) {
  std::map<std::string, int> releases{{"1.0", 0}, {"1.1.dev0", 0}, {"2.0a1", 0}, {"2.0", 0}, {"3.0ALPHA", 0}, {"2.1rc1", 0}, {"2.2b1", 0}};
  // Keys marked dev or alpha go in any case, while a1, rc1 and b1 stay. Results come in key order,
  // so "10.0" sorts before "2.0".
  EXPECT_EQ(drop_prerelease_versions(releases), (std::vector<std::string>{"1.0", "2.0", "2.0a1", "2.1rc1", "2.2b1"}));
  json obj = json::parse(R"({"2.0": [], "1.1.DEV0": [], "1.0": {}, "2.0a1": null, "10.0": []})");
  EXPECT_EQ(drop_prerelease_versions(obj), (std::vector<std::string>{"1.0", "10.0", "2.0", "2.0a1"}));
}

TEST(SharedHelpers, WideToString) {
  struct {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"ab", "ab"},
      {std::u16string(u"ab") + char16_t(0), std::string("ab\0", 3)},
      {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
      {std::u16string{u'a', char16_t(0xDC00), u'b'}, "a\xEF\xBF\xBD" "b"},
      {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      {std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string{char16_t(0xD800)}, "\xEF\xBF\xBD"},
      {u"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_string(c.units), c.text);
}

TEST(SharedHelpers, DirSize) {
  test::TempDir t;
  EXPECT_EQ(compute_dir_size(t.path() / "missing"), 0u);
  test::write_text(t.path() / "file", "12345");
  // Both a missing path and a plain file count as zero; only a folder's contents are summed.
  EXPECT_EQ(compute_dir_size(t.path() / "file"), 0u);
  fs::path d = t.path() / "d";
  test::write_text(d / "empty", "");
  test::write_text(d / "sub" / "three", "abc");
  EXPECT_EQ(compute_dir_size(d), 3u);
  // Links are followed; a folder link back up the tree ends.
  fs::create_symlink(t.path() / "file", d / "sub" / "link-to-file");
  fs::create_symlink(d, d / "sub" / "loop");
  fs::create_symlink(t.path() / "nowhere", d / "dangling");
  // 8 is the 3 bytes of "three" plus the 5 reached through the file link. The loop link adds
  // nothing, and the dangling link counts zero.
  EXPECT_EQ(compute_dir_size(d), 8u);
}

TEST(SharedHelpers, ProcessArgsStartWithTheProgram) {
  auto args = collect_process_args();
  ASSERT_FALSE(args.empty());
  // This relies on the test binary's path containing "brivok_tests".
  EXPECT_NE(args[0].find("brivok_tests"), std::string::npos);
}

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文\xF0\x9F\x98\x80", "中文\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong lead
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xE4\xB8" "a", R + "a"},            // truncated, then ASCII
      {"\xF0\x9F\x98", R},                  // truncated at the end
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\x80\x80", R + R},
      {"\xE4\xB8\xE4\xB8\xAD", R + "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brivok
