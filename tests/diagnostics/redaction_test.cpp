#include "diagnostics/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zephyl {
namespace {

struct Shown {
  const char* given;
  const char* shown;
};

class RedactUrlTest : public testing::TestWithParam<Shown> {};

TEST_P(RedactUrlTest, HidesThePasswordAndKeepsTheRest) {
  EXPECT_EQ(redactUrl(GetParam().given), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactUrlTest,
    testing::Values(
        Shown{"https://user:secret@host/a/b?c=d", "https://user:***@host/a/b?c=d"},
        Shown{"http://user:secret@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
        Shown{"ftp://user:p@ss:w@rd@host/x", "ftp://user:***@host/x"},
        Shown{"https://user:@host/", "https://user:***@host/"},
        // Read as libcurl reads a URL without a scheme.
        Shown{"user:secret@host/file", "user:***@host/file"},
        // An "@" or "://" after the authority is not user information.
        Shown{"https://host/a@b:c", "https://host/a@b:c"},
        Shown{"https://host/?next=https://u:p@other/", "https://host/?next=https://u:p@other/"},
        Shown{"https://user@host/x", "https://user@host/x"},
        Shown{"https://host:8443/x", "https://host:8443/x"}, Shown{"", ""}));

class RedactUrlsInTest : public testing::TestWithParam<Shown> {};

TEST_P(RedactUrlsInTest, HidesThePasswordOfEveryQuotedUrl) {
  EXPECT_EQ(redactUrlsIn(GetParam().given), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RedactUrlsInTest,
    testing::Values(
        Shown{"failed: https://a:b@h/x then http://c:d@i/y.", "failed: https://a:***@h/x then "
                                                              "http://c:***@i/y."},
        Shown{"'https://a:b@h' refused", "'https://a:***@h' refused"},
        Shown{"no url here: a:b@c", "no url here: a:b@c"}, Shown{"ends with ://", "ends with ://"}));

TEST(RedactHeaderTest, HidesOnlyCredentialHeadersInAnyCase) {
  EXPECT_EQ(redactHeader("Authorization", "Bearer abc"), "***");
  EXPECT_EQ(redactHeader("authorization", "Basic dTpw"), "***");
  EXPECT_EQ(redactHeader("PROXY-AUTHORIZATION", "Basic dTpw"), "***");
  EXPECT_EQ(redactHeader("Authorization-Hint", "x"), "x");
  EXPECT_EQ(redactHeader("Accept", "*/*"), "*/*");
  EXPECT_EQ(redactHeaderLine("Authorization: Bearer abc"), "Authorization: ***");
  EXPECT_EQ(redactHeaderLine("Proxy-Authorization :Basic x"), "Proxy-Authorization : ***");
  EXPECT_EQ(redactHeaderLine("Range: bytes=0-9"), "Range: bytes=0-9");
  EXPECT_EQ(redactHeaderLine("no colon"), "no colon");
}

}  // namespace
}  // namespace zephyl
