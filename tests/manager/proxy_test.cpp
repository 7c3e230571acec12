// Downloads through a proxy of the test's own: every range request through a forward proxy, an
// https origin through a CONNECT tunnel, proxy credentials, the bypass list, a refused proxy URL,
// and the environment's proxy (taken by default, ignored without useSystemProxy). Through the
// public interface against loopback servers; the translation of the system's lists is tested
// below on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/proxy_route.h"
#include "support/loopback_download.h"
#include "support/test_https_server.h"
#include "support/test_proxy_server.h"
#include "zephyl/zephyl.h"

namespace {

using zephyl::test::patternBytes;
using zephyl::test::SeenRequest;
using zephyl::test::TestProxyServer;

constexpr int64_t kBlock = zephyl::test::LoopbackDownload::kTestBlock;
constexpr size_t kSize = 5 * kBlock + 100;

class ProxyTest : public testing::Test, protected zephyl::test::LoopbackDownload {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    ASSERT_TRUE(proxy_.started());
    settings_.threadNum = 3;
    settings_.splitThresholdMs = 0;
    settings_.httpPolicy.executeRetryCount = 0;
    server_.serve("/file", body_);
  }

  ZPResponse download(const std::string& url) {
    Zephyl manager(settings_);
    ZPRequest request(url);
    request.outputType = ZPRequest::OUTPUT_MEMORY;
    return manager.execute(request);
  }

  void expectBody(ZPResponse& response) {
    ASSERT_TRUE(response.isSuccess()) << response.getErrorMsg();
    ASSERT_NE(response.getData(), nullptr);
    EXPECT_TRUE(*response.getData() == body_);
  }

  // How many requests the origin saw that came through the proxy (its Via header).
  int64_t proxiedAtOrigin() const {
    int64_t count = 0;
    for (const SeenRequest& seen : server_.requests()) {
      const auto via = seen.headers.find("via");
      if (via != seen.headers.end() && via->second == "1.1 test-proxy") ++count;
    }
    return count;
  }

  const std::vector<uint8_t> body_ = patternBytes(kSize, 11);
  TestProxyServer proxy_;
};

TEST_F(ProxyTest, EveryRangeRequestGoesThroughTheForwardProxy) {
  settings_.httpPolicy.proxy = proxy_.url();
  ZPResponse response = download(server_.url("/file"));
  expectBody(response);
  size_t ranged = 0;
  for (const SeenRequest& seen : server_.requests()) ranged += seen.hasRange ? 1 : 0;
  EXPECT_GE(ranged, 2U);
  EXPECT_EQ(proxiedAtOrigin(), static_cast<int64_t>(server_.requestCount()));
  EXPECT_EQ(proxy_.forwarded(), static_cast<int64_t>(server_.requestCount()));
  EXPECT_EQ(proxy_.tunnels(), 0);
}

TEST_F(ProxyTest, HttpsOriginGoesThroughAConnectTunnel) {
  if (!zephyl::test::tlsTestServersAvailable()) GTEST_SKIP() << "no TLS test servers here";
  zephyl::test::TestHttpsServer secure(dir_.path());
  ASSERT_TRUE(secure.started()) << secure.errorMsg();
  secure.serve("/file", body_);
  settings_.httpPolicy.proxy = proxy_.url();
  settings_.httpPolicy.caCertificatePath = dir_.file("cert.pem");
  ZPResponse response = download(secure.url("/file"));
  expectBody(response);
  EXPECT_GE(proxy_.tunnels(), 1);
  EXPECT_EQ(proxy_.forwarded(), 0);
  for (const std::string& target : proxy_.targets()) EXPECT_EQ(target, secure.host());
}

TEST_F(ProxyTest, ProxyCredentialsOpenTheProxyAndAreNeverShown) {
  TestProxyServer guarded("Basic YWdlbnQ6czNjcmV0");  // agent:s3cret
  ASSERT_TRUE(guarded.started());
  settings_.httpPolicy.proxy = guarded.url("agent:s3cret");
  ZPResponse response = download(server_.url("/file"));
  expectBody(response);
  EXPECT_EQ(guarded.refused(), 0);
  EXPECT_EQ(guarded.forwarded(), static_cast<int64_t>(server_.requestCount()));

  server_.clearRequests();
  settings_.httpPolicy.proxy = guarded.url("agent:wrong-pass");
  response = download(server_.url("/file"));
  EXPECT_FALSE(response.isSuccess());
  EXPECT_EQ(response.getErrorCode(), ZPResponse::BLOCK_HTTP_SERVER_ERROR);
  EXPECT_GE(guarded.refused(), 1);
  EXPECT_EQ(server_.requestCount(), 0U);
  EXPECT_EQ(response.getErrorMsg().find("wrong-pass"), std::string::npos);
}

class ProxyBypassTest : public ProxyTest, public testing::WithParamInterface<const char*> {};

TEST_P(ProxyBypassTest, BypassedHostIsReachedDirectly) {
  settings_.httpPolicy.proxy = proxy_.url();
  settings_.httpPolicy.noProxy = GetParam();
  ZPResponse response = download(server_.url("/file"));
  expectBody(response);
  EXPECT_TRUE(proxy_.targets().empty());
  EXPECT_EQ(proxiedAtOrigin(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lists, ProxyBypassTest,
                         testing::Values("127.0.0.1", "*", "example.com, 127.0.0.0/8"));

class ProxyRefusalTest : public ProxyTest, public testing::WithParamInterface<const char*> {};

TEST_P(ProxyRefusalTest, UnusableProxyFailsBeforeAnyConnection) {
  settings_.httpPolicy.proxy = std::string(GetParam()) + std::to_string(proxy_.port());
  ZPResponse response = download(server_.url("/file"));
  EXPECT_EQ(response.getErrorCode(), ZPResponse::ILLEGAL_PROXY);
  EXPECT_EQ(response.getErrorMsg().find("s3cret"), std::string::npos) << response.getErrorMsg();
  EXPECT_EQ(server_.requestCount(), 0U);
  EXPECT_TRUE(proxy_.targets().empty());
}

INSTANTIATE_TEST_SUITE_P(Urls, ProxyRefusalTest,
                         testing::Values("ftp://agent:s3cret@127.0.0.1:",
                                         "gopher://127.0.0.1:", "http://127.0.0.1\r\nX: y:"));

#ifndef _WIN32
// Sets an environment variable for the scope of a test (tests of this binary share a process
// and run one at a time).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(ProxyTest, EnvironmentProxyIsTakenByDefaultAndIgnoredWithoutSystemProxy) {
  ScopedVariable variable("http_proxy", proxy_.url());
  ScopedVariable noList("no_proxy", "");
  ZPResponse response = download(server_.url("/file"));
  expectBody(response);
  EXPECT_EQ(proxy_.forwarded(), static_cast<int64_t>(server_.requestCount()));

  // A setting's bypass list adds to the environment's.
  const int64_t before = proxy_.forwarded();
  settings_.httpPolicy.noProxy = "127.0.0.1";
  response = download(server_.url("/file"));
  expectBody(response);
  EXPECT_EQ(proxy_.forwarded(), before);

  // Without the system's proxy, a dead one in the environment changes nothing.
  zephyl::test::ClosedPort closed;
  ScopedVariable dead("http_proxy", "http://127.0.0.1:" + std::to_string(closed.port()));
  settings_.httpPolicy.noProxy.clear();
  settings_.httpPolicy.useSystemProxy = false;
  response = download(server_.url("/file"));
  expectBody(response);
}
#endif

// ---- The system's lists in libcurl's form ---------------------------------------------------

TEST(ProxyListTest, WinHttpProxyListNamesTheProxyOfTheScheme) {
  const std::string list = "http=web:8080;https=secure:8443; socks=sock:1080";
  EXPECT_EQ(zephyl::proxyOfWinHttpList(list, "http"), "http://web:8080");
  EXPECT_EQ(zephyl::proxyOfWinHttpList(list, "https"), "http://secure:8443");
  EXPECT_EQ(zephyl::proxyOfWinHttpList("socks=sock:1080", "https"), "socks4://sock:1080");
  EXPECT_EQ(zephyl::proxyOfWinHttpList("all:3128", "https"), "http://all:3128");
  EXPECT_EQ(zephyl::proxyOfWinHttpList("https=https://s:1", "https"), "https://s:1");
  EXPECT_EQ(zephyl::proxyOfWinHttpList("ftp=f:21", "http"), "");
}

TEST(ProxyListTest, WinHttpBypassListBecomesLibcurlsNoProxy) {
  bool local = true;
  EXPECT_EQ(zephyl::noProxyOfWinHttpBypass("*.corp.example; 10.*;192.168.*,a*b", &local),
            "corp.example,10.0.0.0/8,192.168.0.0/16");
  EXPECT_FALSE(local);
  EXPECT_EQ(zephyl::noProxyOfWinHttpBypass("intra;<local>", &local),
            "intra,localhost,127.0.0.0/8,::1");
  EXPECT_TRUE(local);
  EXPECT_EQ(zephyl::noProxyOfWinHttpBypass("a.example;*", &local), "*");
  EXPECT_TRUE(zephyl::isLocalHost(zephyl::urlHostOf("http://user:pw@intranet:80/x")));
  EXPECT_TRUE(zephyl::isLocalHost(zephyl::urlHostOf("https://[::1]:8443/")));
  EXPECT_FALSE(zephyl::isLocalHost(zephyl::urlHostOf("http://files.example/x")));
  EXPECT_EQ(zephyl::joinedNoProxy("a.example", "b.example, *"), "*");
}

}  // namespace
