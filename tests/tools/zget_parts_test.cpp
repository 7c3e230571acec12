// The parts of zget that decide by themselves: file names, sizes and durations, the list file,
// the command line and the settings made of it, the storage root check, the words for failures,
// UTF-8 paths and the handler of what zget throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "display_width.h"
#include "download_feed.h"
#include "failure_text.h"
#include "guarded_run.h"
#include "input_list.h"
#include "naming.h"
#include "options.h"
#include "platform.h"
#include "storage_root.h"
#include "support/temp_dir.h"
#include "tool_setting.h"
#include "units.h"
#include "url_check.h"
#include "utf8_path.h"

namespace zget {
namespace {

class NamingTest : public testing::Test {};

TEST_F(NamingTest, LastSegmentIsDecodedWithoutQueryOrFragment) {
  EXPECT_EQ(fileNameFromUrl("http://h/a/b/r%C3%A9sum%C3%A9%20v2.pdf?x=1/2#top"),
            "r\xC3\xA9sum\xC3\xA9 v2.pdf");
  EXPECT_EQ(fileNameFromUrl("https://h:8080/file.tar.gz"), "file.tar.gz");
  // A colon names an NTFS stream of another file on Windows ("a:b" is stream b of a); mended on
  // every system, since a file made here may be copied there.
  EXPECT_EQ(fileNameFromUrl("http://h/a%3Ab.txt"), "a_b.txt");
}

// Device names and characters Windows cannot hold, from each source of a derived name: a URL,
// a list's out= and dir=, a server's Content-Disposition.
TEST_F(NamingTest, DerivedNamesNeverNameADeviceOrHoldAForbiddenCharacter) {
  EXPECT_EQ(fileNameFromUrl("http://h/d/aux.txt"), "_aux.txt");
  EXPECT_EQ(fileNameFromUrl("http://h/COM1"), "_COM1");
  EXPECT_EQ(fileNameFromUrl("http://h/report%7Cfinal%3F.bin"), "report_final_.bin");
  EXPECT_EQ(safeRelativePath("nul.txt", true), "_nul.txt");
  EXPECT_EQ(safeRelativePath("con\\./...\\Lpt1.tar.gz", true), "_con/_Lpt1.tar.gz");
  EXPECT_EQ(safeRelativePath("a*b/", false), "a_b");
  EXPECT_EQ(safeRelativePath("sub/...", true), "sub/" + std::string(kFallbackFileName));
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=\"PRN.pdf\""), "_PRN.pdf");
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=\"a<b>|c.txt\""), "a_b__c.txt");
}

// "...", "..%20" and ".%20." were saved as "(1)", "(2)", "(3)": names of dots and spaces alone
// name nothing on Windows.
TEST_F(NamingTest, NamesOfDotsAndSpacesFallBack) {
  for (const char* segment : {"...", "..%20", ".%20.", "%20"}) {
    EXPECT_EQ(fileNameFromUrl(std::string("http://h/") + segment), kFallbackFileName) << segment;
  }
}

TEST_F(NamingTest, ContentDispositionGivesOnlyASafeLastComponent) {
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=\"a \\\"b\\\".zip\""),
            "a _b_.zip");
  EXPECT_EQ(fileNameFromContentDisposition("attachment;filename=plain.txt ; size=3"), "plain.txt");
  EXPECT_EQ(fileNameFromContentDisposition(
                "attachment; filename=\"x.bin\"; filename*=UTF-8''%E2%82%AC%20rates.bin"),
            "\xE2\x82\xAC rates.bin");
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=..\\..\\evil.exe"), "evil.exe");
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=\"dir/..\""), "");
  EXPECT_EQ(fileNameFromContentDisposition("attachment; filename=\"sub/\""), "");
  EXPECT_EQ(fileNameFromContentDisposition("inline"), "");
}

TEST_F(NamingTest, InvalidEscapesStayAsTheyAre) {
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("a%2"), "a%2");
  EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
}

TEST_F(NamingTest, DecodedSeparatorsAndControlCharactersCannotEscapeTheDirectory) {
  EXPECT_EQ(fileNameFromUrl("http://h/..%2F..%2Fetc%2Fpasswd"), ".._.._etc_passwd");
  EXPECT_EQ(fileNameFromUrl("http://h/a%5Cb%0Ac%00d"), "a_b_c_d");
  EXPECT_EQ(fileNameFromUrl("http://h/%2E%2E"), kFallbackFileName);
  EXPECT_EQ(fileNameFromUrl("http://h/."), kFallbackFileName);
}

// Stray UTF-8 continuation bytes are cut away whole, which once left ".." (or nothing) as the
// name: the parent of the output directory, or the directory itself.
TEST_F(NamingTest, LongNamesCutShortNeverBecomeDotDotOrEmpty) {
  std::string strays;
  for (int i = 0; i < 300; ++i) strays += "%80";
  for (const char* lead : {"..", ".", ""}) {
    EXPECT_EQ(fileNameFromUrl("http://h/" + std::string(lead) + strays), kFallbackFileName)
        << '"' << lead << '"';
  }
}

TEST_F(NamingTest, ListNamesMustStayInsideTheOutputDirectory) {
  const struct {
    const char* path;
    bool namesFile;
    bool inside;
  } cases[] = {
      {"a.bin", true, true},        {"sub/./a.bin", true, true}, {"a..b/...", true, true},
      {"/etc/passwd", true, false}, {"\\x", true, false},        {"../a", true, false},
      {"a/../../b", true, false},   {"a\\..\\b", true, false},   {"a/..", false, false},
      {"sub/", true, false},        {"sub/", false, true},       {".", true, false},
      {".", false, true},           {"", false, false},          {"C:\\Windows\\x", true, false},
      {"c:x.bin", true, false},     {"d:", false, false},        {"a/b:c.bin", true, true},
  };
  for (const auto& entry : cases) {
    std::string reason;
    EXPECT_EQ(staysInside(entry.path, entry.namesFile, &reason), entry.inside)
        << '"' << entry.path << "\" as " << (entry.namesFile ? "file" : "directory");
    EXPECT_EQ(reason.empty(), entry.inside) << entry.path;
  }
}

TEST_F(NamingTest, UrlsWithoutALastSegmentFallBack) {
  EXPECT_EQ(fileNameFromUrl("http://h"), kFallbackFileName);
  EXPECT_EQ(fileNameFromUrl("http://h/"), kFallbackFileName);
  EXPECT_EQ(fileNameFromUrl("http://h/dir/?q=a/b.bin"), kFallbackFileName);
}

TEST_F(NamingTest, LongNamesAreCutOnCharacterBoundariesKeepingTheExtension) {
  std::string segment;
  for (int i = 0; i < 200; ++i) segment += "%C3%A9";  // 400 bytes of two-byte characters
  const std::string name = fileNameFromUrl("http://h/" + segment + ".iso");
  EXPECT_LE(name.size(), 255u);
  ASSERT_GE(name.size(), 4u);
  EXPECT_EQ(name.substr(name.size() - 4), ".iso");
  // 251 bytes are left for the stem: 125 whole characters, no half of one.
  EXPECT_EQ(name.size(), 250u + 4u);
}

TEST_F(NamingTest, NumberedNamesGoBeforeTheExtensionOfTheFileOnly) {
  EXPECT_EQ(numberedName("/d/a.b.zip", 3), "/d/a.b(3).zip");
  EXPECT_EQ(numberedName("/d.v/noext", 1), "/d.v/noext(1)");
  EXPECT_EQ(numberedName("/d/.profile", 2), "/d/.profile(2)");
}

TEST_F(NamingTest, NameBookNeverHandsOutOnePathTwice) {
  NameBook book;
  EXPECT_EQ(book.claim("/d/a.bin"), "/d/a.bin");
  EXPECT_EQ(book.claim("/d/a.bin"), "/d/a(1).bin");
  EXPECT_EQ(book.claim("/d/a(1).bin"), "/d/a(1)(1).bin");
  EXPECT_EQ(book.claim("/d/a.bin"), "/d/a(2).bin");
}

// Both were reported saved with --allow-overwrite, and one file held the second's content.
TEST_F(NamingTest, NameBookKeepsCaseTwinsApartWhereCaseIsIgnored) {
  NameBook book;
  std::string twin;
  EXPECT_EQ(book.claim("/d/File.bin", true, &twin), "/d/File.bin");
  EXPECT_EQ(twin, "");
  EXPECT_EQ(book.claim("/d/file.bin", true, &twin), "/d/file(1).bin");
  EXPECT_EQ(twin, "/d/File.bin");
  EXPECT_EQ(book.claim("/d/FILE(1).BIN", true, &twin), "/d/FILE(1)(1).BIN");
  // Where the file system tells case apart, so does the book.
  EXPECT_EQ(book.claim("/d/fILE.bin", false, &twin), "/d/fILE.bin");
  EXPECT_EQ(twin, "");
  EXPECT_EQ(numberedName("C:\\d.v\\noext", 1), "C:\\d.v\\noext(1)");
}

#ifndef _WIN32
// The environment is changed on this thread alone, and put back.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST_F(NamingTest, CacheRootFollowsXdgThenHome) {
  const char* savedXdg = std::getenv("XDG_CACHE_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdg = savedXdg ? savedXdg : "";
  const std::string home = savedHome ? savedHome : "";
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  setenv("HOME", "/x/home", 1);
  EXPECT_EQ(cacheRootDir(), "/x/cache/zephyl");
  setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(cacheRootDir(), "/x/home/.cache/zephyl");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(cacheRootDir(), "/x/home/.cache/zephyl");
  if (savedXdg) setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  if (savedHome) setenv("HOME", home.c_str(), 1);
}
// NOLINTEND(concurrency-mt-unsafe)
#else
// Windows has no XDG directories: the cache lives in the user's local application data.
TEST_F(NamingTest, CacheRootIsInTheLocalApplicationData) {
  const std::string root = cacheRootDir();
  ASSERT_GT(root.size(), std::string("/zephyl").size());
  EXPECT_EQ(root.substr(root.size() - 7), "/zephyl");
  const std::string base = root.substr(0, root.size() - 7);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(base))) << root;
}
#endif

class UnitsTest : public testing::Test {};

TEST_F(UnitsTest, SizesTakeBinarySuffixes) {
  int64_t bytes = 0;
  ASSERT_TRUE(parseByteSize("512K", &bytes));
  EXPECT_EQ(bytes, 524288);
  ASSERT_TRUE(parseByteSize("1.5m", &bytes));
  EXPECT_EQ(bytes, 1572864);
  ASSERT_TRUE(parseByteSize("2GiB", &bytes));
  EXPECT_EQ(bytes, 2147483648LL);
  ASSERT_TRUE(parseByteSize("100", &bytes));
  EXPECT_EQ(bytes, 100);
  EXPECT_FALSE(parseByteSize("", &bytes));
  EXPECT_FALSE(parseByteSize("-1K", &bytes));
  EXPECT_FALSE(parseByteSize("1X", &bytes));
  EXPECT_FALSE(parseByteSize("iB", &bytes));
  EXPECT_FALSE(parseByteSize("99999999999T", &bytes));  // beyond 64 bits
}

TEST_F(UnitsTest, DurationsDefaultToSecondsAndTakeUnits) {
  int64_t ms = 0;
  ASSERT_TRUE(parseDurationMs("30", &ms));
  EXPECT_EQ(ms, 30000);
  ASSERT_TRUE(parseDurationMs("1.5", &ms));
  EXPECT_EQ(ms, 1500);
  ASSERT_TRUE(parseDurationMs("250ms", &ms));
  EXPECT_EQ(ms, 250);
  ASSERT_TRUE(parseDurationMs("2m", &ms));
  EXPECT_EQ(ms, 120000);
  ASSERT_TRUE(parseDurationMs("7d", &ms));
  EXPECT_EQ(ms, 604800000);
  EXPECT_FALSE(parseDurationMs("soon", &ms));
  EXPECT_FALSE(parseDurationMs("5 weeks", &ms));
}

TEST_F(UnitsTest, PrintedFiguresStayShort) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.50 KiB");
  EXPECT_EQ(formatBytes(1048575), "1023 KiB");  // truncated, never rounded up past the unit
  EXPECT_EQ(formatBytes(10 * 1048576 + 1), "10.0 MiB");
  EXPECT_EQ(formatSpeed(0), "0 B/s");
  EXPECT_EQ(formatDuration(7), "0:07");
  EXPECT_EQ(formatDuration(3723), "1:02:03");
  EXPECT_EQ(formatDuration(-1), "--:--");
  EXPECT_EQ(formatDuration(1e12), "--:--");
  EXPECT_EQ(formatElapsed(0.0071), "0.01s");
  EXPECT_EQ(formatElapsed(12.34), "12.3s");
  EXPECT_EQ(formatElapsed(75), "1:15");
}

class InputListTest : public testing::Test {
 protected:
  // The list written byte for byte at temp/name (UTF-8), then read.
  int read(const std::string& text, std::vector<DownloadJob>* jobs, std::string* error,
           const std::string& name = "list") {
    const std::string path = temp_.file(name);
    std::ofstream(pathFromUtf8(path), std::ios::binary) << text;
    return readInputList(path, jobs, error);
  }
  zephyl::test::TempDir temp_;
};

TEST_F(InputListTest, UrlsWithTheirOptionLines) {
  std::vector<DownloadJob> jobs;
  std::string error;
  ASSERT_EQ(read("# comment\r\nhttp://h/a\r\n\t out=x.bin \n  checksum=md5=" +
                     std::string(32, 'A') + "\n\nhttp://h/b\n  dir=d\n",
                 &jobs, &error),
            0)
      << error;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].url, "http://h/a");
  EXPECT_EQ(jobs[0].outName, "x.bin");
  EXPECT_EQ(jobs[0].checksum, "md5:" + std::string(32, 'a'));
  EXPECT_EQ(jobs[1].url, "http://h/b");
  EXPECT_EQ(jobs[1].dir, "d");
  EXPECT_EQ(jobs[1].outName, "");
}

TEST_F(InputListTest, MalformedListsAreUsageErrorsNamingTheLine) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"  out=x\nhttp://h/a\n", "line 1"},
      {"http://h/a\n  colour=red\n", "line 2: unknown option"},
      {"http://h/a\n  checksum=sha1=00\n", "checksum"},
      {"http://h/a http://h/b\n", "one URL a line"},
      {"http://h/a\n  out\n", "key=value"},
      {"http://h/a\n  out=/home/u/.bashrc\n", "line 2: out must stay inside the output"},
      {"http://h/a\n  dir=a/../..\n  out=x\n", "line 2: dir must stay inside"},
      // Latin-1 "ü", a lone continuation byte, an overlong "/", a surrogate: not UTF-8.
      {"http://h/a\n  out=\xFC.bin\n", "line 2: out is not UTF-8"},
      {"http://h/a\n  dir=a\x80\n", "line 2: dir is not UTF-8"},
      {"http://h/a\n  out=\xC0\xAFx\n", "line 2: out is not UTF-8"},
      {"http://h/a\n  out=\xED\xA0\x80.bin\n", "line 2: out is not UTF-8"},
      {"\xFF\xFEh\0t\0t\0p\0", "UTF-16"},
  };
  for (const auto& entry : cases) {
    std::vector<DownloadJob> jobs;
    std::string error;
    EXPECT_EQ(read(entry.text, &jobs, &error), kExitUsage) << entry.text;
    EXPECT_NE(error.find(entry.reason), std::string::npos) << error;
    EXPECT_TRUE(jobs.empty());
  }
}

// Notepad starts UTF-8 with a byte-order mark; names outside ASCII, in a list whose own name is
// outside ASCII, reach the jobs as they were written.
TEST_F(InputListTest, Utf8ListsWithOrWithoutAByteOrderMark) {
  const std::string list =
      "http://h/a\n  out=\xCE\xBB\xCE\xAE\xCF\x88\xCE\xB7.bin\n  "
      "dir=\xE4\xB8\x8B\xE8\xBD\xBD/\xC3\xBC\n";
  for (const char* mark : {"", "\xEF\xBB\xBF"}) {
    std::vector<DownloadJob> jobs;
    std::string error;
    ASSERT_EQ(read(mark + list, &jobs, &error, "\xE5\x88\x97\xE8\xA1\xA8 \xC3\xBC.txt"), 0)
        << error;
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].url, "http://h/a") << "mark of " << std::string(mark).size() << " bytes";
    EXPECT_EQ(jobs[0].outName, "\xCE\xBB\xCE\xAE\xCF\x88\xCE\xB7.bin");
    EXPECT_EQ(jobs[0].dir, "\xE4\xB8\x8B\xE8\xBD\xBD/\xC3\xBC");
  }
}

TEST_F(InputListTest, ListsThatCannotBeReadAreFailuresNotUsageErrors) {
  std::filesystem::create_directory(pathFromUtf8(temp_.file("folder")));
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"absent", "No such file"}, {"folder", "a directory"}};
  for (const auto& entry : cases) {
    std::vector<DownloadJob> jobs;
    std::string error;
    EXPECT_EQ(readInputList(temp_.file(entry.name), &jobs, &error), kExitFailure) << entry.name;
    EXPECT_NE(error.find(entry.reason), std::string::npos) << error;
  }
}

class OptionsTest : public testing::Test {
 protected:
  // parseOptions on "zget" followed by args.
  static int parse(std::vector<std::string> args, ToolOptions* options) {
    args.insert(args.begin(), "zget");
    return parseOptions(args, options);
  }
  zephyl::test::TempDir temp_;
};

// TLS verification and the write-out before delivery: on unless turned off by name.
TEST_F(OptionsTest, SafetyOptionsReachTheSettingsAndStayOnByDefault) {
  // Named outside ASCII: the file is looked for by its UTF-16 name on Windows.
  const std::string ca = temp_.file("\xE8\xAF\x81\xE4\xB9\xA6 Jos\xC3\xA9.pem");
  std::ofstream(pathFromUtf8(ca)) << "-----BEGIN CERTIFICATE-----\n";
  ToolOptions options;
  ASSERT_EQ(parse({"--ca-certificate", ca, "--insecure", "--no-write-out", "https://h/a"},
                  &options),
            -1);
  ZPSetting setting = makeSetting(options, "/cache");
  EXPECT_EQ(setting.httpPolicy.caCertificatePath, ca);
  EXPECT_FALSE(setting.httpPolicy.verifyTls);
  EXPECT_FALSE(setting.writeOutBeforeDelivery);

  ToolOptions defaults;
  ASSERT_EQ(parse({"https://h/a"}, &defaults), -1);
  setting = makeSetting(defaults, "/cache");
  EXPECT_EQ(setting.httpPolicy.caCertificatePath, "");
  EXPECT_TRUE(setting.httpPolicy.verifyTls);
  EXPECT_TRUE(setting.writeOutBeforeDelivery);
  EXPECT_EQ(setting.rootDir, "/cache");

  ToolOptions missing;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"--ca-certificate", temp_.file("absent.pem"), "https://h/a"}, &missing),
            kExitUsage);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("--ca-certificate"), std::string::npos);
}

TEST_F(OptionsTest, NoProxyAloneIsAFlagAndWithAListABypassList) {
  ToolOptions flag;
  ASSERT_EQ(parse({"--no-proxy", "http://h/a"}, &flag), -1);
  EXPECT_EQ(flag.urls, std::vector<std::string>{"http://h/a"});
  EXPECT_FALSE(makeSetting(flag, "/cache").httpPolicy.useSystemProxy);
  ToolOptions list;
  ASSERT_EQ(parse({"--proxy=socks5://p:1080", "--no-proxy=a.example,b", "http://h/a"}, &list), -1);
  const ZPSetting setting = makeSetting(list, "/cache");
  EXPECT_EQ(setting.httpPolicy.proxy, "socks5://p:1080");
  EXPECT_EQ(setting.httpPolicy.noProxy, "a.example,b");
  EXPECT_TRUE(setting.httpPolicy.useSystemProxy);
  ToolOptions both;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"--proxy", "http://p:1", "--no-proxy", "http://h/a"}, &both), kExitUsage);
  testing::internal::GetCapturedStderr();
}

TEST_F(OptionsTest, ReplacingAFileMustBeAskedForAndRenameIsStillAccepted) {
  ToolOptions options;
  ASSERT_EQ(parse({"http://h/a"}, &options), -1);
  EXPECT_FALSE(options.allowOverwrite);
  ASSERT_EQ(parse({"--rename", "http://h/a"}, &options), -1);
  EXPECT_FALSE(options.allowOverwrite);
  ASSERT_EQ(parse({"--allow-overwrite", "http://h/a"}, &options), -1);
  EXPECT_TRUE(options.allowOverwrite);
  ToolOptions both;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"--rename", "--allow-overwrite", "http://h/a"}, &both), kExitUsage);
  testing::internal::GetCapturedStderr();
}

// Headers go to every request's settings in order, blanks around values dropped; the
// User-Agent replaces the library's; credentials stay with the options for each request.
TEST_F(OptionsTest, HeadersUserAgentAndCredentialsReachTheSettings) {
  ToolOptions options;
  ASSERT_EQ(parse({"--header", "X-Token:  abc def ", "--header", "Accept:", "--user-agent",
                   "Fetcher/2", "--user", "alice", "--password", "p:w", "http://h/a"},
                  &options),
            -1);
  ZPSetting setting = makeSetting(options, "/cache");
  const std::vector<std::pair<std::string, std::string>> expected = {{"X-Token", "abc def"},
                                                                     {"Accept", ""}};
  EXPECT_EQ(setting.httpPolicy.headers, expected);
  EXPECT_EQ(setting.httpPolicy.userAgent, "Fetcher/2");
  EXPECT_EQ(options.user, "alice");
  EXPECT_EQ(options.password, "p:w");

  // A repeatable option takes one value each time: the URL after it stays a URL.
  ToolOptions last;
  ASSERT_EQ(parse({"--header", "X-A: 1", "--mirror", "h=m", "http://h/a"}, &last), -1);
  EXPECT_EQ(last.urls, std::vector<std::string>({"http://h/a"}));
  EXPECT_EQ(last.headers.size(), 1u);

  ToolOptions defaults;
  ASSERT_EQ(parse({"http://h/a"}, &defaults), -1);
  EXPECT_EQ(makeSetting(defaults, "/cache").httpPolicy.userAgent, ZPHttpPolicy().userAgent);
  EXPECT_TRUE(makeSetting(defaults, "/cache").httpPolicy.headers.empty());
}

TEST_F(OptionsTest, HeadersTheLibraryKeepsOrThatBreakLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> refused = {
      {"--header", "Range: bytes=0-1"},     {"--header", "if-range: \"e\""},
      {"--header", "X-A: b\r\nX-B: c"},     {"--header", "no colon"},
      {"--header", "Bad Name: v"},          {"--header", ": v"},
      {"--user-agent", "a\nX-B: c"},        {"--password", "alone"},
      {"--user", "u\r\nX-B: c"}};
  for (std::vector<std::string> args : refused) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.push_back("http://h/a");
    ToolOptions options;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args, &options), kExitUsage);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(args[0]), std::string::npos) << printed;
  }
}

// The names wget and curl users type reach the same settings as zget's own.
TEST_F(OptionsTest, OtherToolsNamesReachTheSameSettings) {
  const std::string cookies = temp_.file("cookies.txt");
  std::ofstream(pathFromUtf8(cookies)) << "# Netscape HTTP Cookie File\n";
  ToolOptions options;
  ASSERT_EQ(parse({"-O", "f.bin", "-P", "dl", "-t", "5", "-U", "Fetcher/3", "--referer",
                   "http://r/", "--read-timeout", "7s", "--no-check-certificate",
                   "--load-cookies", cookies, "--spider", "http://h/a"},
                  &options),
            -1);
  EXPECT_EQ(options.outputFile, "f.bin");
  EXPECT_EQ(options.outputDir, "dl");
  EXPECT_TRUE(options.spider);
  const ZPSetting setting = makeSetting(options, "/cache");
  EXPECT_EQ(setting.httpPolicy.executeRetryCount, 4);
  EXPECT_EQ(setting.httpPolicy.userAgent, "Fetcher/3");
  EXPECT_EQ(setting.httpPolicy.stallTimeoutMs, 7000);
  EXPECT_FALSE(setting.httpPolicy.verifyTls);
  EXPECT_EQ(setting.httpPolicy.cookieFile, cookies);
  const std::vector<std::pair<std::string, std::string>> referer = {{"Referer", "http://r/"}};
  EXPECT_EQ(setting.httpPolicy.headers, referer);

  ToolOptions defaults;
  ASSERT_EQ(parse({"http://h/a"}, &defaults), -1);
  const ZPSetting plain = makeSetting(defaults, "/cache");
  EXPECT_EQ(plain.httpPolicy.stallTimeoutMs, ZPHttpPolicy().stallTimeoutMs);
  EXPECT_EQ(plain.httpPolicy.cookieFile, "");
  EXPECT_FALSE(defaults.spider);
}

struct RefusedCase {
  std::vector<std::string> args;  // before the URL
  std::string said;               // a piece of the message
};

class RefusedOptionTest : public testing::TestWithParam<RefusedCase> {};

// An option zget does not have is a usage error before anything else, even one a parser would
// take for a number; where another tool has it, the message names zget's.
TEST_P(RefusedOptionTest, IsAUsageErrorThatSaysWhatZgetHas) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "zget");
  args.push_back("http://h/a");
  ToolOptions options;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parseOptions(args, &options), kExitUsage);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find(GetParam().said), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptionTest,
    testing::Values(RefusedCase{{"-4"}, "unknown option -4"},
                    RefusedCase{{"-x", "4", "-1"}, "unknown option -1"},
                    RefusedCase{{"-s", "4"}, "unknown option -s; zget's is -x"},
                    RefusedCase{{"-s4"}, "unknown option -s; zget's is -x"},
                    RefusedCase{{"--split=4"}, "zget's is -x"},
                    RefusedCase{{"-nv"}, "unknown option -nv; zget's is -q"},
                    RefusedCase{{"--location"}, "always follows redirects"},
                    RefusedCase{{"-I"}, "--spider"},
                    RefusedCase{{"--no-such-option"}, "unknown option --no-such-option"},
                    RefusedCase{{"--read-timeout", "soon"}, "--read-timeout"},
                    RefusedCase{{"--load-cookies", "/nonexistent/cookies.txt"}, "--load-cookies"},
                    RefusedCase{{"--spider", "-c"}, "--spider"},
                    RefusedCase{{"--referer", "a\r\nX-B: c"}, "--referer"}));

// Every line of --help fits a terminal of 80 columns, the text after the options included.
TEST_F(OptionsTest, HelpFitsEightyColumns) {
  ToolOptions options;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse({"--help"}, &options), kExitSuccess);
  const std::string help = testing::internal::GetCapturedStdout();
  std::istringstream lines(help);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(displayColumns(line), 80u) << line;
  }
  EXPECT_GT(count, 100u);
  for (const char* piece : {"--load-cookies", "--spider", "-t,--max-tries", "Exit status"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(help.find(platform::cacheLocationText()), std::string::npos);
}

class StorageRootTest : public testing::Test {
 protected:
  zephyl::test::TempDir temp_;
};

// The library empties "temp" below its root: a root with anything it did not make is refused,
// so that "--cache-dir ~" cannot cost the user ~/temp.
TEST_F(StorageRootTest, OnlyWhatTheLibraryMakesMayBeInTheRoot) {
  namespace stdfs = std::filesystem;
  const std::string key(32, 'a');
  const struct {
    const char* name;
    std::vector<std::string> files;  // created with their directories; "name->" makes a link
    const char* foreign;             // the entry the refusal names; null: accepted
  } cases[] = {
      {"empty", {}, nullptr},
      {"own",
       {"temp/" + key, "lruCache/" + key + ".info.tmp", "downloads.lock",
        "zget-locks/downloads.lock"},
       nullptr},
      {"oldLocks", {"zget-locks/" + key}, key.c_str()},
      {"home", {"temp/" + key, "Documents/letter.txt"}, "Documents"},
      {"usersTemp", {"temp/holiday.jpg"}, "holiday.jpg"},
      {"upperKey", {"lruCache/" + std::string(32, 'A')}, "AAAA"},
      {"linkedCache", {"lruCache->"}, "lruCache"},
      {"fileAsTemp", {"temp"}, "temp"},
      // Names outside ASCII, of entries and of the root itself (a root given as a std::string
      // was converted through the C locale on Windows, which threw).
      {"greekDocuments",
       {"\xCE\x88\xCE\xB3\xCE\xB3\xCF\x81\xCE\xB1\xCF\x86\xCE\xB1/a"},
       "\xCE\x88\xCE\xB3\xCE\xB3\xCF\x81\xCE\xB1\xCF\x86\xCE\xB1"},
      {"chinesePhoto", {"temp/\xE7\x85\xA7\xE7\x89\x87.jpg"}, "\xE7\x85\xA7\xE7\x89\x87.jpg"},
      {"\xCE\xBA\xCF\x81\xCF\x8D\xCF\x80\xCF\x84\xCE\xB7 Jos\xC3\xA9", {"temp/" + key}, nullptr},
  };
  for (const auto& entry : cases) {
    const std::string root = temp_.file(entry.name);
    stdfs::create_directories(pathFromUtf8(root));
    bool made = true;
    for (const std::string& file : entry.files) {
      const std::string path = root + "/" + file;
      if (file.size() > 2 && file.compare(file.size() - 2, 2, "->") == 0) {
        // Where links cannot be made (Windows without the privilege, Wine) the case is left out.
        std::error_code linkError;
        stdfs::create_directory_symlink(temp_.path(), path.substr(0, path.size() - 2), linkError);
        made = made && !linkError;
        continue;
      }
      stdfs::create_directories(pathFromUtf8(path).parent_path());
      std::ofstream(pathFromUtf8(path)) << "x";
    }
    if (!made) continue;
    std::string error;
    EXPECT_EQ(isOwnStorageRoot(root, &error), entry.foreign == nullptr) << entry.name;
    if (entry.foreign != nullptr) {
      EXPECT_NE(error.find(entry.foreign), std::string::npos) << error;
      EXPECT_NE(error.find("--cache-dir"), std::string::npos) << error;
    }
  }
  std::string error;
  EXPECT_TRUE(isOwnStorageRoot(temp_.file("missing"), &error)) << error;
}

class FailureTextTest : public testing::Test {};

struct FailureCase {
  const char* name;
  int code;
  int extra;
  const char* message;
  int httpStatus;
  bool userGiven;
  const char* words;  // the whole sentence without --verbose
};

class FailureWordsTest : public testing::TestWithParam<FailureCase> {};

// Each failure in the user's words, naming the host or directory concerned; the library's codes
// only with --verbose.
TEST_P(FailureWordsTest, SaysWhatHappenedAndWhatToDo) {
  const FailureCase& failure = GetParam();
  ZPResponse response(ZPResponse::RESULT_FAILED, failure.code, failure.message);
  response.extraErrorCode = failure.extra;
  const FailurePlace place{"/home/u/dl", "/home/u/.cache/zephyl"};
  const std::string url = "http://u:secret@h.example:8080/a.bin";
  const std::string words = describeFailure(url, response, failure.httpStatus, place,
                                            failure.userGiven, false);
  EXPECT_EQ(words, std::string(failure.words) + " (http://u:***@h.example:8080/a.bin)");
  const std::string verbose = describeFailure(url, response, failure.httpStatus, place,
                                              failure.userGiven, true);
  EXPECT_EQ(verbose.find(words), 0u) << verbose;
  EXPECT_NE(verbose.find("[error " + std::to_string(failure.code)), std::string::npos) << verbose;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureWordsTest,
    testing::Values(
        FailureCase{"NotFound", ZPResponse::BLOCK_HTTP_SERVER_ERROR, 0, "http code error", 404,
                    false, "404 Not Found from h.example:8080: the file is not there"},
        FailureCase{"CredentialsRefused", ZPResponse::BLOCK_HTTP_SERVER_ERROR, 0, "", 401, true,
                    "401 Unauthorized from h.example:8080: the user name or password was refused"},
        // A later range failing after a good first answer: 206 is no reason.
        FailureCase{"GoodStatusIsNoReason", ZPResponse::BLOCK_HTTP_SERVER_ERROR, 0, "", 206,
                    false, "h.example:8080 answered with an error status"},
        FailureCase{"UnknownStatus", ZPResponse::BLOCK_HTTP_SERVER_ERROR, 0, "", 599, false,
                    "599 from h.example:8080: the server failed; try again later"},
        FailureCase{"Refused", ZPResponse::BLOCK_HTTP_NETWORK_ERROR, 7, "", 0, false,
                    "cannot connect to h.example:8080: the connection was refused or the host "
                    "is unreachable"},
        FailureCase{"MoveRefused", ZPResponse::CACHE_ERROR, EACCES, "MoveFileW Failed", 0, false,
                    "cannot write to /home/u/dl: permission denied"},
        FailureCase{"CacheRefused", ZPResponse::CACHE_ERROR, EROFS, "cannot open", 0, false,
                    "cannot write to /home/u/.cache/zephyl: the file system is read-only"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct CauseCase {
  const char* name;
  int code;
  int cause;
  const char* message;
  const char* words;  // the sentence without the URL
};

class CauseWordsTest : public testing::TestWithParam<CauseCase> {};

// The library's cause decides the words, whatever code carries it: a server that closed early
// or ignores ranges is never told as a disk that cannot be written.
TEST_P(CauseWordsTest, TellsTheSideThatFailed) {
  const CauseCase& failure = GetParam();
  ZPResponse response(ZPResponse::RESULT_FAILED, failure.code, failure.message);
  response.extraErrorCode = ZPResponse::EXECUTE_ERROR;
  response.cause = failure.cause;
  FailurePlace place{"/home/u/dl", "/home/u/.cache/zephyl"};
  place.storedBytes = 500000;
  place.totalBytes = 1000000;
  EXPECT_EQ(describeFailure("http://h.example/a.bin", response, 0, place, false, false),
            std::string(failure.words) + " (http://h.example/a.bin)");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CauseWordsTest,
    testing::Values(
        CauseCase{"ClosedEarly", ZPResponse::BLOCK_HTTP_NETWORK_ERROR,
                  ZPResponse::CAUSE_SERVER_CLOSED_EARLY, "",
                  "the server h.example closed the connection after 488 KiB of 976 KiB; run "
                  "again to resume"},
        CauseCase{"IgnoresRanges", ZPResponse::CACHE_ERROR, ZPResponse::CAUSE_SERVER_IGNORES_RANGES,
                  "server ignores ranges",
                  "the download from h.example stopped after 488 KiB of 976 KiB and cannot go "
                  "on there: the server does not send parts of the file; run again to start over"},
        CauseCase{"Proxy", ZPResponse::BLOCK_HTTP_NETWORK_ERROR,
                  ZPResponse::CAUSE_PROXY_UNREACHABLE, "proxy localhost: Failed to connect",
                  "cannot reach the proxy (proxy localhost: Failed to connect): check --proxy or "
                  "the system's proxy settings, or use --no-proxy"},
        CauseCase{"InUse", ZPResponse::CACHE_ERROR, ZPResponse::CAUSE_FILE_IN_USE, "MoveFileW",
                  "cannot write to /home/u/dl: the file is in use by another program; close it "
                  "and run again"},
        CauseCase{"LibraryCodeIsNoSystemText", ZPResponse::DATA_WRITE_ERROR,
                  ZPResponse::CAUSE_DISK_ERROR, "", "cannot write to /home/u/.cache/zephyl"}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

TEST_F(FailureTextTest, TargetDiskWithoutRoomGivesBothFigures) {
  ZPResponse response(ZPResponse::RESULT_FAILED, ZPResponse::CACHE_ERROR,
                      "no room on the target disk for 10485760 bytes (4404020 bytes free): /t/d");
  response.cause = ZPResponse::CAUSE_DISK_FULL;
  response.extraErrorCode = 28;
  const FailurePlace place{"/t/d", "/c"};
  EXPECT_EQ(describeFailure("http://h/a", response, 0, place, false, false),
            "not enough space on /t/d: need 10.0 MiB, 4.20 MiB free (http://h/a)");
}

TEST_F(FailureTextTest, AFullDiskSaysWhatIsNeededAndWhatIsFree) {
  zephyl::test::TempDir temp;
  const std::string words = storageFailureWords(
      ENOSPC, temp.path(), "no room on the storage disk for 1288490189 bytes: No space left");
  EXPECT_EQ(words.find("not enough space on " + temp.path() + ": need 1.20 GiB, "), 0u) << words;
  EXPECT_NE(words.find(" free"), std::string::npos) << words;
  EXPECT_EQ(storageFailureWords(ENOSPC, temp.path(), ""), "not enough space on " + temp.path());
}

struct UrlCase {
  const char* given;
  const char* usable;  // nullptr: refused
  const char* reason;  // part of the reason when refused
};

class UrlCheckTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlCheckTest, OnlyHttpUrlsWithAHostPass) {
  const UrlCase& url = GetParam();
  std::string usable;
  std::string reason;
  const bool passed = checkUrl(url.given, &usable, &reason);
  if (url.usable != nullptr) {
    EXPECT_TRUE(passed) << reason;
    EXPECT_EQ(usable, url.usable);
  } else {
    EXPECT_FALSE(passed) << usable;
    EXPECT_NE(reason.find(url.reason), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlCheckTest,
    testing::Values(UrlCase{"HTTPS://h.example/a?b#c", "HTTPS://h.example/a?b#c", ""},
                    UrlCase{"http://u:p@[::1]:8080/", "http://u:p@[::1]:8080/", ""},
                    UrlCase{"h.example/a.bin", "http://h.example/a.bin", ""},
                    UrlCase{"http://b\xC3\xBC" "cher.example/", "http://b\xC3\xBC" "cher.example/", ""},
                    UrlCase{"not a url", nullptr, "not a URL"},
                    UrlCase{"ftp://h.example/a", nullptr, "unsupported scheme \"ftp\""},
                    UrlCase{"http:///a", nullptr, "no valid host"},
                    UrlCase{"http://h.example:99999/", nullptr, "port"},
                    UrlCase{"http://u:secret@h/a b", nullptr, "u:***@h"}));

class Utf8PathTest : public testing::Test {
 protected:
  zephyl::test::TempDir temp_;
};

// A name made through pathFromUtf8 is the one the file system lists, read back as the same
// UTF-8; on Windows, names outside the ANSI code page (Chinese, Greek beside a Western one) too.
TEST_F(Utf8PathTest, NamesReachTheFileSystemAndComeBackUnchanged) {
  const std::vector<std::string> names = {
      "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 dir", "\xE4\xB8\x8B\xE8\xBD\xBD",
      "\xCE\x91\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xB1", "\xF0\x9F\x93\xA6 box"};
  for (const std::string& name : names) {
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directory(pathFromUtf8(temp_.file(name)), error))
        << name << ": " << error.message();
  }
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(pathFromUtf8(temp_.path()))) {
    listed.push_back(utf8FromPath(entry.path().filename()));
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(utf8FromPath(pathFromUtf8(temp_.file(names[1])) / pathFromUtf8(names[2])),
            temp_.file(names[1]) + "/" + names[2]);
}

// Bytes that are not UTF-8 (a Latin-1 name from an old list, say) make some path, never an
// exception as std::filesystem::u8path throws on Windows.
TEST_F(Utf8PathTest, TextThatIsNotUtf8NeverThrows) {
  for (const std::string text : {"caf\xE9", "\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    std::filesystem::path path;
    EXPECT_NO_THROW(path = pathFromUtf8(text)) << text.size();
    EXPECT_FALSE(path.empty());
    EXPECT_NO_THROW(utf8FromPath(path));
  }
}

struct ThrownCase {
  const char* label;
  std::function<int()> body;
  int failureStatus;
  int status;           // what runGuarded returns
  const char* printed;  // a part of what it prints on standard error; "": nothing at all
};

void PrintTo(const ThrownCase& thrown, std::ostream* out) { *out << thrown.label; }

class GuardedRunTest : public testing::TestWithParam<ThrownCase> {};

TEST_P(GuardedRunTest, WhatIsThrownBecomesAMessageAndAnExitStatus) {
  const ThrownCase& thrown = GetParam();
  testing::internal::CaptureStderr();
  const int status = runGuarded("downloading", thrown.failureStatus, thrown.body);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, thrown.status);
  if (thrown.printed[0] == '\0') {
    EXPECT_EQ(printed, "");
  } else {
    EXPECT_EQ(printed.rfind("zget: downloading failed: ", 0), 0u) << printed;
    EXPECT_NE(printed.find(thrown.printed), std::string::npos) << printed;
    EXPECT_EQ(printed.back(), '\n');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, GuardedRunTest,
    testing::Values(ThrownCase{"StatusPassesThrough", [] { return 130; }, kExitFailure, 130, ""},
                    // What std::filesystem::path threw on Windows for a name outside the code page.
                    ThrownCase{"FilesystemError",
                               []() -> int {
                                 throw std::filesystem::filesystem_error(
                                     "Cannot convert character sequence",
                                     std::make_error_code(std::errc::illegal_byte_sequence));
                               },
                               kExitFailure, kExitFailure, "Cannot convert character sequence"},
                    ThrownCase{"UsageStage", []() -> int { throw std::out_of_range("stoi"); },
                               kExitUsage, kExitUsage, "stoi"},
                    ThrownCase{"NotAnException", []() -> int { throw 42; }, kExitFailure,
                               kExitFailure, "unknown kind"}),
    [](const testing::TestParamInfo<ThrownCase>& info) { return std::string(info.param.label); });

// --- the feed of a run's downloads ---

// A stand-in for the manager's queue: one thread completes the queued requests in order, as the
// task threads would; it counts what it holds at once.
class FakeQueue {
 public:
  explicit FakeQueue(size_t stopAfter = 0) : stopAfter_(stopAfter) {
    worker_ = std::thread([this] { work(); });
  }
  ~FakeQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  void enqueue(const ZPRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(request);
    ++enqueued_;
    mostHeld_ = std::max(mostHeld_, queue_.size());
    changed_.notify_all();
  }
  void cancel(int requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelledIds_.push_back(requestId);
  }
  // Called (once) on the worker when stopAfter requests have completed.
  std::function<void()> onStopPoint;

  size_t mostHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostHeld_;
  }
  size_t enqueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enqueued_;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  void work() {
    size_t completed = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      ZPRequest request = queue_.front();
      lock.unlock();
      // Completed while still held, as the library holds a request until its onComplete returns.
      ZPResponse response(ZPResponse::RESULT_SUCCESS, 0, "");
      if (request.onComplete) request.onComplete(request, response);
      lock.lock();
      queue_.pop_front();
      lock.unlock();
      if (++completed == stopAfter_ && onStopPoint) onStopPoint();
    }
  }

  const size_t stopAfter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ZPRequest> queue_;
  size_t mostHeld_ = 0;
  size_t enqueued_ = 0;
  bool closing_ = false;
  std::vector<int> cancelledIds_;
  std::thread worker_;
};

// Runs feed on a thread of its own; false when it has not returned within the bound.
bool runBounded(DownloadFeed& feed) {
  std::packaged_task<void()> task([&feed] { feed.run(); });
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) feed.stop();
  runner.join();
  return returned;
}

TEST(DownloadFeedTest, LibraryHoldsOnlyTheWindowAndEveryDownloadFinishesOnce) {
  constexpr size_t kCount = 500;
  constexpr size_t kWindow = 6;
  FakeQueue queue;
  std::vector<int> finishes(kCount, 0);
  std::mutex finishMutex;
  DownloadFeed feed(
      kCount, kWindow, [](size_t index) { return ZPRequest("http://h/" + std::to_string(index)); },
      [&queue](const ZPRequest& request) { queue.enqueue(request); },
      [&queue](int requestId) { queue.cancel(requestId); },
      [&](size_t index, const ZPResponse& response) {
        std::lock_guard<std::mutex> lock(finishMutex);
        EXPECT_TRUE(response.isSuccess());
        ++finishes.at(index);
      });
  ASSERT_TRUE(runBounded(feed));
  EXPECT_EQ(std::count(finishes.begin(), finishes.end(), 1), static_cast<long>(kCount));
  // A long list never lies in the library's queue: at most the window, plus the one handed over
  // by a download that is completing and so still held.
  EXPECT_LE(queue.mostHeld(), kWindow + 1);
  EXPECT_EQ(queue.enqueued(), kCount);
  EXPECT_EQ(feed.outstanding(), 0u);
}

TEST(DownloadFeedTest, EnqueueThatCompletesAtOnceStillFinishesTheWholeList) {
  // The manager completes a request inside enqueue when it has no thread for it: each completion
  // hands the next over from within the previous enqueue.
  constexpr size_t kCount = 20000;
  size_t finished = 0;
  DownloadFeed feed(
      kCount, 1, [](size_t) { return ZPRequest("http://h/x"); },
      [](const ZPRequest& request) {
        request.onComplete(request, ZPResponse(ZPResponse::RESULT_FAILED, 0, "no thread"));
      },
      [](int) {}, [&finished](size_t, const ZPResponse&) { ++finished; });
  ASSERT_TRUE(runBounded(feed));
  EXPECT_EQ(finished, kCount);
}

TEST(DownloadFeedTest, StopHandsNothingMoreOverAndFinishesTheRestCancelled) {
  constexpr size_t kCount = 100;
  constexpr size_t kWindow = 3;
  FakeQueue queue(/*stopAfter=*/5);
  std::vector<int> results(kCount, 99);
  std::mutex resultMutex;
  DownloadFeed feed(
      kCount, kWindow, [](size_t index) { return ZPRequest("http://h/" + std::to_string(index)); },
      [&queue](const ZPRequest& request) { queue.enqueue(request); },
      [&queue](int requestId) { queue.cancel(requestId); },
      [&](size_t index, const ZPResponse& response) {
        std::lock_guard<std::mutex> lock(resultMutex);
        results.at(index) = response.getResultCode();
      });
  queue.onStopPoint = [&feed] { feed.stop(); };
  ASSERT_TRUE(runBounded(feed));
  const size_t handedOver = queue.enqueued();
  EXPECT_LE(handedOver, 5 + kWindow + 1);
  for (size_t i = 0; i < kCount; ++i) {
    const int expected = i < handedOver ? ZPResponse::RESULT_SUCCESS : ZPResponse::RESULT_CANCELLED;
    EXPECT_EQ(results[i], expected) << i;
  }
}

}  // namespace
}  // namespace zget
