// What a download tells the server about its client: the User-Agent, the headers of the settings
// and of the request on every range request, refused headers, HTTP authentication (basic and
// digest), and no Authorization, Cookie or credentials after a redirect to another host. Through
// the public interface against loopback servers of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/utilities.h"
#include "support/httplib_runner.h"
#include "support/loopback_download.h"
#include "support/test_http_server.h"
#include "zephyl/zephyl.h"
#include "zephyl/zephyl_c.h"

namespace {

using zephyl::test::HttplibRunner;
using zephyl::test::Misbehaviour;
using zephyl::test::patternBytes;
using zephyl::test::SeenRequest;

constexpr int64_t kBlock = zephyl::test::LoopbackDownload::kTestBlock;
constexpr size_t kSize = 4 * kBlock + 100;

class RequestHeadersTest : public testing::Test, protected zephyl::test::LoopbackDownload {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    settings_.threadNum = 2;
    settings_.httpPolicy.executeRetryCount = 0;
    server_.serve("/file", body_);
  }

  // The requests that asked for a range: those of the chunks (all but none, here).
  std::vector<SeenRequest> rangeRequests() const {
    std::vector<SeenRequest> ranged;
    for (const SeenRequest& seen : server_.requests()) {
      if (seen.hasRange) ranged.push_back(seen);
    }
    return ranged;
  }

  static std::string headerOf(const SeenRequest& seen, const std::string& name) {
    const auto found = seen.headers.find(name);
    return found == seen.headers.end() ? std::string("<none>") : found->second;
  }

  const std::vector<uint8_t> body_ = patternBytes(kSize, 7);
};

// ---- User-Agent ----------------------------------------------------------------------------

struct AgentCase {
  const char* name;
  bool keepDefault;
  const char* userAgent;  // set when !keepDefault
  std::string expected;   // "<none>": no User-Agent header at all
};

class UserAgentTest : public RequestHeadersTest, public testing::WithParamInterface<AgentCase> {};

TEST_P(UserAgentTest, EveryRangeRequestCarriesTheSettingsUserAgent) {
  if (!GetParam().keepDefault) settings_.httpPolicy.userAgent = GetParam().userAgent;
  ZPRequest request(server_.url("/file"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  ZPResponse response = download(request);
  ASSERT_TRUE(response.isSuccess()) << response.getErrorMsg();
  const std::vector<SeenRequest> ranged = rangeRequests();
  ASSERT_GE(ranged.size(), 2U);
  for (const SeenRequest& seen : ranged) {
    EXPECT_EQ(headerOf(seen, "user-agent"), GetParam().expected) << seen.range;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Agents, UserAgentTest,
    testing::Values(AgentCase{"Default", true, "", std::string("libzephyl/") + zp_version()},
                    AgentCase{"Own", false, "MyApp/2.1 (updater)", "MyApp/2.1 (updater)"},
                    AgentCase{"None", false, "", "<none>"}),
    [](const testing::TestParamInfo<AgentCase>& info) { return std::string(info.param.name); });

// ---- Added headers -------------------------------------------------------------------------

TEST_F(RequestHeadersTest, RequestHeadersReplaceTheSettingsAndTheLibrarysOnEveryRange) {
  settings_.httpPolicy.headers = {{"X-App", "setting"},
                                  {"X-Both", "setting"},
                                  {"accept", "application/octet-stream"},
                                  {"User-Agent", "SettingAgent/1"}};
  ZPRequest request(server_.url("/file"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  request.headers = {{"x-both", "request"}, {"X-Token", "abc 123"}, {"user-agent", "Req/3"}};
  ZPResponse response = download(request);
  ASSERT_TRUE(response.isSuccess()) << response.getErrorMsg();
  ASSERT_EQ(*response.getData(), body_);
  const std::vector<SeenRequest> ranged = rangeRequests();
  ASSERT_GE(ranged.size(), 2U);
  for (const SeenRequest& seen : ranged) {
    SCOPED_TRACE(seen.range);
    EXPECT_EQ(headerOf(seen, "x-app"), "setting");
    EXPECT_EQ(headerOf(seen, "x-both"), "request");
    EXPECT_EQ(headerOf(seen, "x-token"), "abc 123");
    EXPECT_EQ(headerOf(seen, "accept"), "application/octet-stream");
    EXPECT_EQ(headerOf(seen, "user-agent"), "Req/3");
  }
}

// ---- Refused headers -----------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  bool inSettings;  // else in the request
  std::string headerName;
  std::string headerValue;
};

class RefusedHeaderTest : public RequestHeadersTest,
                          public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedHeaderTest, FailsBeforeAnyRequestWithoutNamingTheValue) {
  const RefusalCase& refusal = GetParam();
  if (refusal.inSettings) {
    settings_.httpPolicy.headers.emplace_back(refusal.headerName, refusal.headerValue);
  }
  ZPRequest request(server_.url("/file"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  if (!refusal.inSettings) request.headers.emplace_back(refusal.headerName, refusal.headerValue);
  ZPResponse response = download(request);
  EXPECT_EQ(response.getResultCode(), ZPResponse::RESULT_FAILED);
  EXPECT_EQ(response.getErrorCode(), ZPResponse::ILLEGAL_HEADER);
  EXPECT_EQ(response.getErrorMsg().find("secret"), std::string::npos) << response.getErrorMsg();
  EXPECT_EQ(server_.requestCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeaderTest,
    testing::Values(RefusalCase{"Range", false, "Range", "bytes=0-9"},
                    RefusalCase{"IfRangeInSettings", true, "if-range", "\"secret\""},
                    RefusalCase{"LineFeedInValue", false, "X-A", "secret\nInjected: 1"},
                    RefusalCase{"CarriageReturnInSettings", true, "X-A", "secret\rInjected: 1"},
                    RefusalCase{"BlankInName", false, "X A", "secret"},
                    RefusalCase{"ColonInName", false, "X-A: b", "secret"},
                    RefusalCase{"EmptyName", true, "", "secret"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(RequestHeadersTest, LineBreaksInUserAgentOrUserNameAreRefused) {
  ZPRequest request(server_.url("/file"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  request.userName = "alice\r\nX-Injected: 1";
  EXPECT_EQ(download(request).getErrorCode(), ZPResponse::ILLEGAL_HEADER);
  request.userName.clear();
  settings_.httpPolicy.userAgent = "Agent\nX-Injected: 1";
  EXPECT_EQ(download(request).getErrorCode(), ZPResponse::ILLEGAL_HEADER);
  EXPECT_EQ(server_.requestCount(), 0U);
}

// ---- Redirects to another host -------------------------------------------------------------

struct RedirectCase {
  const char* name;
  bool credentials;  // else Authorization and Cookie headers of the request
};

class CrossHostRedirectTest : public RequestHeadersTest,
                              public testing::WithParamInterface<RedirectCase> {};

// The first server sends every request to the second one, on another port of 127.0.0.1: another
// host for HTTP's purposes. The secrets reach the first server and never the second.
TEST_P(CrossHostRedirectTest, AuthorizationAndCookieStayWithTheFirstHost) {
  zephyl::test::TestHttpServer other;
  ASSERT_TRUE(other.started());
  other.serve("/file", body_);
  Misbehaviour redirect;
  redirect.redirectTo = other.url("/file");
  server_.serve("/moved", body_, redirect);
  ZPRequest request(server_.url("/moved"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  request.headers = {{"X-Other", "kept"}};
  if (GetParam().credentials) {
    request.userName = "alice";
    request.password = "s3cret:x";
    request.authMethods = ZPRequest::AUTH_BASIC;  // sent at once, unasked
  } else {
    request.headers.emplace_back("Authorization", "Bearer secret-token");
    request.headers.emplace_back("Cookie", "session=secret");
  }
  ZPResponse response = download(request);
  ASSERT_TRUE(response.isSuccess()) << response.getErrorMsg();
  ASSERT_EQ(*response.getData(), body_);

  const std::vector<SeenRequest> first = server_.requests();
  ASSERT_FALSE(first.empty());
  for (const SeenRequest& seen : first) {
    if (GetParam().credentials) {
      EXPECT_EQ(headerOf(seen, "authorization"), "Basic YWxpY2U6czNjcmV0Ong=");
    } else {
      EXPECT_EQ(headerOf(seen, "authorization"), "Bearer secret-token");
      EXPECT_EQ(headerOf(seen, "cookie"), "session=secret");
    }
  }
  const std::vector<SeenRequest> second = other.requests();
  ASSERT_GE(second.size(), 2U);
  for (const SeenRequest& seen : second) {
    SCOPED_TRACE(seen.range);
    EXPECT_EQ(seen.headers.count("authorization"), 0U);
    EXPECT_EQ(seen.headers.count("cookie"), 0U);
    EXPECT_EQ(headerOf(seen, "x-other"), "kept");  // other headers do follow
    EXPECT_TRUE(seen.hasRange);
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, CrossHostRedirectTest,
                         testing::Values(RedirectCase{"Headers", false},
                                         RedirectCase{"Credentials", true}),
                         [](const testing::TestParamInfo<RedirectCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- HTTP authentication -------------------------------------------------------------------

std::string md5Text(const std::string& text) {
  unsigned char digest[zephyl::kMd5DigestLength];
  if (!zephyl::md5Of(text.data(), text.size(), digest)) return std::string();
  return zephyl::md5Hex(digest);
}

// The parameters of a Digest answer: name="value" or name=value, comma separated.
std::map<std::string, std::string> digestParameters(const std::string& header) {
  std::map<std::string, std::string> parameters;
  size_t position = header.find(' ');
  while (position != std::string::npos && position < header.size()) {
    while (position < header.size() && (header[position] == ' ' || header[position] == ',')) {
      ++position;
    }
    const size_t equals = header.find('=', position);
    if (equals == std::string::npos) break;
    const std::string name = header.substr(position, equals - position);
    std::string value;
    size_t next = equals + 1;
    if (next < header.size() && header[next] == '"') {
      const size_t close = header.find('"', next + 1);
      if (close == std::string::npos) break;
      value = header.substr(next + 1, close - next - 1);
      next = close + 1;
    } else {
      const size_t comma = header.find(',', next);
      value = header.substr(next, comma == std::string::npos ? std::string::npos : comma - next);
      next = comma;
    }
    parameters[name] = value;
    position = next;
  }
  return parameters;
}

constexpr char kRealm[] = "zephyl-test";
constexpr char kNonce[] = "5d1f0c3e9a";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret:x";

// Whether the Authorization header proves kUser's kPassword in the scheme asked for.
bool authorized(bool digest, const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  if (!digest) return header == "Basic YWxpY2U6czNjcmV0Ong=";
  if (header.rfind("Digest ", 0) != 0) return false;
  std::map<std::string, std::string> p = digestParameters(header);
  if (p["username"] != kUser || p["realm"] != kRealm || p["nonce"] != kNonce) return false;
  if (p["uri"] != request.target) return false;
  const std::string ha1 = md5Text(std::string(kUser) + ":" + kRealm + ":" + kPassword);
  const std::string ha2 = md5Text(request.method + ":" + p["uri"]);
  const std::string expected =
      md5Text(ha1 + ":" + kNonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
  return p["qop"] == "auth" && p["response"] == expected;
}

struct AuthCase {
  const char* name;
  bool digest;           // the scheme the server demands
  int32_t authMethods;   // what the request allows
  const char* password;  // kPassword, or a wrong one
  bool succeeds;
};

class HttpAuthTest : public RequestHeadersTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(HttpAuthTest, ServerDemandingCredentialsGetsThemOnEveryRange) {
  const AuthCase& auth = GetParam();
#ifdef _WIN32
  // libcurl on Windows answers Digest through the system's security packages (SSPI), and Wine
  // has no Digest package: there no Digest answer is ever made.
  if (auth.digest && auth.succeeds) GTEST_SKIP() << "Digest goes through SSPI, which Wine lacks";
#endif
  const std::string body(reinterpret_cast<const char*>(body_.data()), body_.size());
  std::mutex mutex;
  int authorizedRanges = 0;
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request& request, httplib::Response& response) {
    if (!authorized(auth.digest, request)) {
      response.status = 401;
      response.set_header("WWW-Authenticate",
                          auth.digest ? std::string("Digest realm=\"") + kRealm + "\", nonce=\"" +
                                            kNonce + "\", qop=\"auth\", algorithm=MD5"
                                      : std::string("Basic realm=\"") + kRealm + "\"");
      // No page: cpp-httplib would cut a page to the asked range and answer 416 instead.
      return;
    }
    if (request.has_header("Range")) {
      std::lock_guard<std::mutex> lock(mutex);
      ++authorizedRanges;
    }
    response.set_content(body, "application/octet-stream");
  });
  HttplibRunner runner(server);
  ASSERT_TRUE(runner.running());

  ZPRequest request(runner.url("/file"));
  request.outputType = ZPRequest::OUTPUT_MEMORY;
  request.userName = kUser;
  request.password = auth.password;
  request.authMethods = auth.authMethods;
  ZPResponse response = download(request);
  if (!auth.succeeds) {
    EXPECT_EQ(response.getResultCode(), ZPResponse::RESULT_FAILED);
    EXPECT_EQ(response.getErrorCode(), ZPResponse::BLOCK_HTTP_SERVER_ERROR);
    EXPECT_EQ(response.getErrorMsg().find(auth.password), std::string::npos);
    return;
  }
  ASSERT_TRUE(response.isSuccess()) << response.getErrorMsg();
  EXPECT_EQ(*response.getData(), body_);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(authorizedRanges, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, HttpAuthTest,
    testing::Values(
        AuthCase{"BasicOfEither", false, ZPRequest::AUTH_BASIC | ZPRequest::AUTH_DIGEST, kPassword,
                 true},
        AuthCase{"DigestOfEither", true, ZPRequest::AUTH_BASIC | ZPRequest::AUTH_DIGEST, kPassword,
                 true},
        AuthCase{"BasicOnly", false, ZPRequest::AUTH_BASIC, kPassword, true},
        AuthCase{"DigestOnly", true, ZPRequest::AUTH_DIGEST, kPassword, true},
        AuthCase{"DigestWrongPassword", true, ZPRequest::AUTH_DIGEST, "wrong-pass", false},
        AuthCase{"DigestServerBasicOnlyClient", true, ZPRequest::AUTH_BASIC, kPassword, false}),
    [](const testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

}  // namespace
