// A password in a download's URL never reaches the log or the response's error text, whatever
// way the download ends: the library shows it as "***".
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "zephyl/zephyl.h"

namespace {

using zephyl::test::patternBytes;

// "http://user:secret@127.0.0.1:port/path" for a URL "http://127.0.0.1:port/path".
std::string withCredentials(const std::string& url) {
  return "http://user:s3cr3t-pw@" + url.substr(std::string("http://").size());
}

TEST(CredentialRedactionTest, PasswordOfTheUrlIsNeverLoggedNorInErrorTexts) {
  zephyl::test::TempDir dir;
  zephyl::test::TestHttpServer server;
  zephyl::test::ClosedPort closed;
  ASSERT_TRUE(server.started());
  server.serve("/good.bin", patternBytes(30000));
  ZPSetting settings(dir.file("root"), dir.file("save"));
  settings.httpPolicy.retryDelayMs = 0;
  settings.httpPolicy.executeRetryCount = 0;

  const std::string urls[] = {withCredentials(server.url("/good.bin")),
                              withCredentials(server.url("/missing.bin")),
                              withCredentials(closed.url("/refused.bin"))};
  std::string errors;
  testing::internal::CaptureStdout();
  Zephyl::setLogLevel(ZPLogLevel::Verbose);
  {
    Zephyl manager(settings);
    for (const std::string& url : urls) {
      ZPRequest request(url);
      request.outputType = ZPRequest::OUTPUT_MEMORY;
      const ZPResponse response = manager.execute(request);
      errors += response.errorMsg + "\n";
      int64_t downloaded = 0;
      manager.fetchProgress(url, &downloaded, nullptr);
      manager.cancelByUrl(url);
    }
  }
  Zephyl::setLogLevel(ZPLogLevel::None);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  EXPECT_EQ(errors.find("s3cr3t-pw"), std::string::npos) << errors;
  // The URLs were logged, with the password shown as "***".
  EXPECT_NE(log.find("user:***@127.0.0.1"), std::string::npos) << log;
}

}  // namespace
