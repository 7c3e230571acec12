#include "diagnostics/download_metrics.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "pelvar/pelvar.h"
#include "support/temp_dir.h"

namespace zephyl {
namespace {

constexpr int kWaitMs = 10000;

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::vector<std::string> keysOf(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object != nullptr ? object->child : nullptr; item != nullptr;
       item = item->next) {
    keys.emplace_back(item->string);
  }
  return keys;
}

std::vector<std::string> sortedStrings(const cJSON* array) {
  std::vector<std::string> values;
  for (const cJSON* item = array != nullptr ? array->child : nullptr; item != nullptr;
       item = item->next) {
    values.emplace_back(cJSON_IsString(item) ? item->valuestring : "<not a string>");
  }
  std::sort(values.begin(), values.end());
  return values;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

DownloadMetrics knownRecord() {
  DownloadMetrics metrics;
  metrics.result = -1;
  metrics.error_code = 28;
  metrics.http_code = 206;
  metrics.client_error_code = -1002;
  metrics.client_extra_error_code = 28;
  metrics.content_length = 5000000000;
  metrics.url = "https://cdn.example.com/files/a.bin?v=2";
  metrics.error_msg = "timed out \"read\"";
  metrics.scene = "update";
  metrics.domains = {"cdn.example.com"};
  metrics.remoteIp = {"127.0.0.1"};
  metrics.first_response_time = 35;
  metrics.download_time = 1200;
  metrics.download_size = 4194304;
  metrics.cache_size = 2097152;
  metrics.block_size = 2097152;
  metrics.thread_num = 4;
  return metrics;
}

class DownloadMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zephyl-metrics-XXXXXX";
    ASSERT_NE(zephyl::test::makeTemporaryDirectory(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(Pelvar_Shutdown());
    Pelvar_ClearUploaded();
    clearIdentity();
  }
  void TearDown() override {
    Pelvar_Shutdown();
    clearIdentity();
    setLogThreshold(5);
    std::filesystem::remove_all(dir_);
  }

  static void clearIdentity() {
    Pelvar::gid.clear();
    Pelvar::globalUid.clear();
  }

  // Sends the record with stdout captured, waits until the metrics library delivered it (the
  // callback's line included) and returns what was printed.
  static std::string sendCaptured(const DownloadMetrics& metrics) {
    testing::internal::CaptureStdout();
    metrics.send(MetricsIdentity{});
    const bool delivered = Pelvar_WaitDelivered(kWaitMs);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(delivered) << "upload not delivered in time";
    return output;
  }

  std::string dir_;
};

TEST_F(DownloadMetricsTest, ToJsonPrintsTheFormattedRecordExactly) {
  const std::string expected =
      "{\n"
      "\t\"category\":\t\"metric\",\n"
      "\t\"name\":\t\"file_download\",\n"
      "\t\"label\":\t{\n"
      "\t\t\"result\":\t-1,\n"
      "\t\t\"error_msg\":\t\"timed out \\\"read\\\"\",\n"
      "\t\t\"error_code\":\t28,\n"
      "\t\t\"http_code\":\t206,\n"
      "\t\t\"client_error_code\":\t-1002,\n"
      "\t\t\"client_extra_error_code\":\t28,\n"
      "\t\t\"url\":\t\"https://cdn.example.com/files/a.bin?v=2\",\n"
      "\t\t\"domains\":\t[\"cdn.example.com\"],\n"
      "\t\t\"remoteIp\":\t[\"127.0.0.1\"],\n"
      "\t\t\"cdn\":\t[],\n"
      "\t\t\"scene\":\t\"update\"\n"
      "\t},\n"
      "\t\"metric\":\t{\n"
      "\t\t\"content_length\":\t5000000000,\n"
      "\t\t\"first_response_time\":\t35,\n"
      "\t\t\"download_time\":\t1200,\n"
      "\t\t\"download_size\":\t4194304,\n"
      "\t\t\"cache_size\":\t2097152,\n"
      "\t\t\"block_size\":\t2097152,\n"
      "\t\t\"thread_num\":\t4\n"
      "\t}\n"
      "}";
  EXPECT_EQ(knownRecord().toJson(), expected);
}

TEST_F(DownloadMetricsTest, KeysKeepTheirOrderAndSceneIsAbsentWhenEmpty) {
  DownloadMetrics metrics = knownRecord();
  metrics.scene.clear();
  JsonPtr json(cJSON_Parse(metrics.toJson().c_str()));
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(keysOf(json.get()), (std::vector<std::string>{"category", "name", "label", "metric"}));
  EXPECT_EQ(keysOf(cJSON_GetObjectItemCaseSensitive(json.get(), "label")),
            (std::vector<std::string>{"result", "error_msg", "error_code", "http_code",
                                      "client_error_code", "client_extra_error_code", "url",
                                      "domains", "remoteIp", "cdn"}));
  EXPECT_EQ(keysOf(cJSON_GetObjectItemCaseSensitive(json.get(), "metric")),
            (std::vector<std::string>{"content_length", "first_response_time", "download_time",
                                      "download_size", "cache_size", "block_size", "thread_num"}));
}

TEST_F(DownloadMetricsTest, SceneIsTheLastLabelKeyWhenSet) {
  DownloadMetrics metrics;
  metrics.scene = "silent-update";
  JsonPtr json(cJSON_Parse(metrics.toJson().c_str()));
  ASSERT_NE(json, nullptr);
  const cJSON* label = cJSON_GetObjectItemCaseSensitive(json.get(), "label");
  const std::vector<std::string> keys = keysOf(label);
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys.back(), "scene");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(label, "scene")->valuestring, "silent-update");
}

TEST_F(DownloadMetricsTest, SetsBecomeArraysOfAllTheirElements) {
  DownloadMetrics metrics;
  metrics.domains = {"a.example", "b.example", "c.example"};
  metrics.remoteIp = {"127.0.0.1", "127.0.0.2"};
  JsonPtr json(cJSON_Parse(metrics.toJson().c_str()));
  ASSERT_NE(json, nullptr);
  const cJSON* label = cJSON_GetObjectItemCaseSensitive(json.get(), "label");
  const cJSON* domains = cJSON_GetObjectItemCaseSensitive(label, "domains");
  const cJSON* remoteIp = cJSON_GetObjectItemCaseSensitive(label, "remoteIp");
  const cJSON* cdn = cJSON_GetObjectItemCaseSensitive(label, "cdn");
  ASSERT_TRUE(cJSON_IsArray(domains));
  ASSERT_TRUE(cJSON_IsArray(remoteIp));
  ASSERT_TRUE(cJSON_IsArray(cdn));
  EXPECT_EQ(sortedStrings(domains),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(sortedStrings(remoteIp), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(cJSON_GetArraySize(cdn), 0);
}

TEST_F(DownloadMetricsTest, RecordShowsNoPasswordOfTheUrl) {
  DownloadMetrics metrics = knownRecord();
  metrics.url = "https://user:secret@cdn.example.com/a.bin";
  metrics.domains = {"user:secret@cdn.example.com", "mirror.example.com"};
  metrics.error_msg = "refused https://user:secret@cdn.example.com/a.bin";
  const std::string json = metrics.toJson();
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  JsonPtr root(cJSON_Parse(json.c_str()));
  ASSERT_NE(root, nullptr);
  const cJSON* label = cJSON_GetObjectItem(root.get(), "label");
  EXPECT_STREQ(cJSON_GetObjectItem(label, "url")->valuestring,
               "https://user:***@cdn.example.com/a.bin");
  EXPECT_EQ(sortedStrings(cJSON_GetObjectItem(label, "domains")),
            (std::vector<std::string>{"mirror.example.com", "user:***@cdn.example.com"}));
  EXPECT_STREQ(cJSON_GetObjectItem(label, "error_msg")->valuestring,
               "refused https://user:***@cdn.example.com/a.bin");
}

TEST_F(DownloadMetricsTest, UninitialisedMetricsLibraryLogsOnceAndUploadsNothing) {
  ASSERT_EQ(Pelvar_Global(), nullptr);
  setLogThreshold(3);
  const std::string output = sendCaptured(knownRecord());
  EXPECT_EQ(countOf(output, "] Pelvar uninitialized\n"), 1u) << output;
  // The detail line needs Debug; at Warn it is not even built.
  EXPECT_EQ(output.find("pelvar send start"), std::string::npos);
  EXPECT_TRUE(Pelvar_Uploaded().empty());
}

TEST_F(DownloadMetricsTest, IdentityAlreadySetInMetricsLibraryIsNotOverwritten) {
  Pelvar::gid = "pelvar-gid";
  Pelvar::globalUid = "pelvar-uid";
  knownRecord().send(MetricsIdentity{"zephyl-gid", "zephyl-uid"});
  EXPECT_EQ(Pelvar::gid, "pelvar-gid");
  EXPECT_EQ(Pelvar::globalUid, "pelvar-uid");
}

TEST_F(DownloadMetricsTest, EmptyIdentityIsForwardedEachStringOnItsOwn) {
  Pelvar::gid = "pelvar-gid";
  knownRecord().send(MetricsIdentity{"zephyl-gid", "zephyl-uid"});
  EXPECT_EQ(Pelvar::gid, "pelvar-gid");
  EXPECT_EQ(Pelvar::globalUid, "zephyl-uid");

  // An empty host string leaves the metrics library's empty one alone.
  Pelvar::gid.clear();
  knownRecord().send(MetricsIdentity{"", "zephyl-uid"});
  EXPECT_EQ(Pelvar::gid, "");
}

// Task threads of several downloads send at the same time: every record must arrive, and the
// identity must be forwarded intact. (ThreadSanitizer does not see the string copies, which run
// inside libstdc++, so it would not report a missing lock around them.)
TEST_F(DownloadMetricsTest, ConcurrentSendsAllArriveAndForwardIdentityIntact) {
  ASSERT_TRUE(Pelvar_Init(PelvarConfig{}));
  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([] { knownRecord().send(MetricsIdentity{"zephyl-gid", "zephyl-uid"}); });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(Pelvar_WaitDelivered(kWaitMs));
  EXPECT_EQ(Pelvar::gid, "zephyl-gid");
  EXPECT_EQ(Pelvar::globalUid, "zephyl-uid");
  EXPECT_EQ(Pelvar_Uploaded().size(), 4u);
}

TEST_F(DownloadMetricsTest, UploadReachesMetricsLibraryAndResultIsLogged) {
  ASSERT_TRUE(Pelvar_Init(PelvarConfig{}));
  setLogThreshold(1);
  const DownloadMetrics metrics = knownRecord();
  const std::string output = sendCaptured(metrics);
  const std::vector<PelvarRecord> uploaded = Pelvar_Uploaded();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].type, "app_performance");
  EXPECT_EQ(uploaded[0].body, metrics.toJson());
  EXPECT_EQ(countOf(output, "] pelvar send start \n"), 1u) << output;
  EXPECT_EQ(countOf(output, "] ZPPelvar request success{\"code\":0}\n"), 1u) << output;
  EXPECT_EQ(output.find("Pelvar uninitialized"), std::string::npos);
}

TEST_F(DownloadMetricsTest, FailedUploadIsLoggedWithItsReason) {
  // A directory as the JSON-lines file makes every upload fail.
  ASSERT_TRUE(Pelvar_Init(PelvarConfig{dir_}));
  setLogThreshold(1);
  const std::string output = sendCaptured(knownRecord());
  EXPECT_EQ(countOf(output, "] ZPPelvar request fail: cannot open " + dir_ + ": "), 1u) << output;
  EXPECT_TRUE(Pelvar_Uploaded().empty());
}

}  // namespace
}  // namespace zephyl
