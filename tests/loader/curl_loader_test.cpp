// libcurl is opened on first use, not at process start, and the entry points
// hand every kind of option value through unchanged. Its own binary: no other
// test may have touched the library before the first check.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/curl_loader.hpp"

namespace {

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

TEST(CurlLoader, OpensTheLibraryOnFirstUseAndForwardsEveryValueKind) {
  ASSERT_FALSE(brivok::net::curl_library_loaded()) << "libcurl was loaded at process start";

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(brivok::net::curl_library_loaded());

  // One option of each value kind: long, object pointer, function pointer, curl_off_t.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(12)), CURLE_OK);
  // Values arrive intact: libcurl itself refuses these.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-2)), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);

  // Information comes back through its pointer; the URL set above is read back.
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "http://127.0.0.1:9/");
  long code = -1;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  curl_easy_cleanup(h);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://localhost:18901/api/health?x=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "localhost");
  curl_free(host);
  curl_url_cleanup(u);

  curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Accept: */*");
  curl_slist_free_all(list);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
