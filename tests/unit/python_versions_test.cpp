/*
 * Checks how release names from a package index are filtered and ordered, how the candidate index
 * URLs are built, and how fetching walks those URLs. The URLs come from an optional given index
 * followed by the mirror and public bases read from two environment variables. PyServer instances
 * serve files from a temporary directory as package JSON. The fetch tries each URL in turn until
 * one answers and returns the sorted names as JSON array text, and the command path through
 * test::invoke returns that same text.
 */
#include <gtest/gtest.h>

#include "py_fixture.hpp"
#include "python/versions.hpp"

namespace brivok::python {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(PackageVersions, SortingAndPreReleaseRemoval) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Names sort newest first by numeric key. The .dev and -ALPHA forms are dropped, while a, b, rc
  // and post forms stay. 1.9.0rc1 sorts below 1.9.0, and 2.9.post1 sorts above 2.9. A component
  // too large to parse reads as 0, so the huge version sorts last.
  const std::vector<Case> cases = {
      {{"1.10.0", "1.9.0", "1.9.0rc1", "2.0.0.dev1", "2.0.0a1"}, {"2.0.0a1", "1.10.0", "1.9.0", "1.9.0rc1"}},
      {{"1.0", "1.0.0", "0.9"}, {"1.0.0", "1.0", "0.9"}},  // the longer key is greater
      {{"3.0.0-ALPHA", "3.0.0b2", "2.9.post1", "2.9"}, {"3.0.0b2", "2.9.post1", "2.9"}},
      {{"99999999999999999999.0", "1.0"}, {"1.0", "99999999999999999999.0"}},  // overflow counts as 0
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_release_names(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(PackageVersions, IndexUrlForms) {
  // Both variables are set only for the test's scope and supply the mirror and public bases that m
  // and p expect.
  ScopedEnv mirror("BRIVOK_PYPI_MIRROR", "https://mirror.example");
  ScopedEnv pub("BRIVOK_PYPI_URL", "https://pypi.example");
  const std::string m = "https://mirror.example/pypi/pkg/json", p = "https://pypi.example/pypi/pkg/json";
  struct Case {
    std::optional<std::string> index;
    std::vector<std::string> want;
  };
  // The given index comes first, with trailing slashes and every trailing simple segment stripped
  // before /pypi/<name>/json is appended. The mirror and public URLs follow, each left out when
  // its host is already listed. So a mirror-host index drops the mirror entry, and a public-host
  // index gives the public URL and then the mirror. An empty index still contributes a bare path.
  const std::vector<Case> cases = {
      {std::nullopt, {m, p}},
      {"http://idx.local/simple/", {"http://idx.local/pypi/pkg/json", m, p}},
      {"http://idx.local/simple", {"http://idx.local/pypi/pkg/json", m, p}},
      {"http://idx.local/", {"http://idx.local/pypi/pkg/json", m, p}},
      {"http://idx.local/simple/simple///", {"http://idx.local/pypi/pkg/json", m, p}},
      {"https://mirror.example/pypi/simple/", {"https://mirror.example/pypi/pypi/pkg/json", p}},
      {"https://pypi.example/simple", {p, m}},
      {"", {"/pypi/pkg/json", m, p}},
  };
  for (const auto& c : cases) EXPECT_EQ(pypi_version_urls("pkg", c.index), c.want) << c.index.value_or("(none)");
}

TEST(PackageVersions, FetchFallsBackAcrossIndexes) {
  TempDir d;
  test::write_text(d.path() / "brivok.json",
                   R"({"info":{},"releases":{"1.9.0":[],"1.10.0":[],"2.0.0.dev1":[],"1.9.0rc1":[],"2.0.0a1":[]}})");
  test::write_text(d.path() / "empty.json", R"({"releases":{}})");
  test::write_text(d.path() / "norel.json", R"({"info":{}})");
  test::write_text(d.path() / "bad.json", "not json");
  test::PyServer failing("pypi_index.py", {d.path().string()});
  test::PyServer index("pypi_index.py", {d.path().string()});
  // The given index answers 404, the mirror 500, the public index answers.
  // (Three distinct hosts: an index whose host is already listed is skipped.)
  const std::string local = "http://localhost:" + std::to_string(failing.port());
  ScopedEnv mirror("BRIVOK_PYPI_MIRROR", local + "/status/500");
  ScopedEnv pub("BRIVOK_PYPI_URL", index.url(""));

  auto r = fetch_pypi_versions("brivok", failing.url("/status/404/simple/"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"(["2.0.0a1","1.10.0","1.9.0","1.9.0rc1"])");
  // With no given index the mirror's 500 is passed over and the public server serves empty.json,
  // whose empty releases object gives "[]". A document lacking releases is an error rather than an
  // empty list.
  EXPECT_EQ(*fetch_pypi_versions("empty", std::nullopt), "[]");
  EXPECT_EQ(fetch_pypi_versions("norel", std::nullopt).error(), "unexpected PyPI JSON format: missing 'releases'");
  EXPECT_EQ(fetch_pypi_versions("bad", std::nullopt).error().rfind("parse PyPI JSON failed: ", 0), 0u);

  // Every index fails: the last failure is reported.
  auto none = fetch_pypi_versions("missing", std::nullopt);
  ASSERT_FALSE(none.ok());
  const std::string last = index.url("/pypi/missing/json");
  // The message names the failing URL twice, once from the fetch and once inside the HTTP status
  // text.
  EXPECT_EQ(none.error(), "fetch PyPI versions failed (" + last + "): HTTP status client error (404 Not Found) for url (" +
                              last + ")");
}

TEST(PackageVersions, FetchThroughTheCommand) {
  TempDir d;
  test::write_text(d.path() / "brivok.json", R"({"releases":{"0.1.0":[],"0.2.0":[]}})");
  test::PyServer index("pypi_index.py", {d.path().string()});
  ScopedEnv mirror("BRIVOK_PYPI_MIRROR", index.url(""));
  ScopedEnv pub("BRIVOK_PYPI_URL", index.url(""));
  auto r = test::invoke("fetch_pypi_versions", json{{"package", "brivok"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, R"(["0.2.0","0.1.0"])");  // a text holding the array
}

}  // namespace
}  // namespace brivok::python
