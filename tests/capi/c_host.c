/*
 * A host program written in C99 against the C interface alone, linked only against the shared
 * library: one download with a progress callback, then a batch of two (memory and file output)
 * with the batch callbacks, each checked against the MD5 the test expects, the first with a
 * header and credentials of its own and every one with the setting's User-Agent and header; and
 * the refusals of bad arguments; and a stream of the big file through a data callback into
 * WORK_DIR/big-streamed.bin. Every log line, at the most detailed level, goes to a log callback
 * that appends it to WORK_DIR/log.txt, so that the program's own output is "ok" alone. Prints
 * "ok" and exits 0 when every check held, else names the first that failed.
 *   c_host BASE_URL WORK_DIR MD5_OF_BIG MD5_OF_SMALL
 * BASE_URL serves /big.bin and /small.bin; WORK_DIR is an empty directory of the test's.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zephyl/zephyl_c.h"

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      printf("c_host: check failed at line %d: %s\n", __LINE__, #condition); \
      exit(1);                                                             \
    }                                                                      \
  } while (0)

struct progress_seen {
  int calls;
  int completions;
  int32_t completed_id;
  int32_t completed_result;
  int64_t last_downloaded;
  int64_t last_total;
};

static void on_progress(void* user, int32_t request_id, int64_t downloaded, int64_t total) {
  struct progress_seen* seen = (struct progress_seen*)user;
  (void)request_id;
  seen->calls += 1;
  seen->last_downloaded = downloaded;
  seen->last_total = total;
}

static void on_complete(void* user, int32_t request_id, const zp_response* response) {
  struct progress_seen* seen = (struct progress_seen*)user;
  seen->completions += 1;
  seen->completed_id = request_id;
  CHECK(zp_response_get_codes(response, &seen->completed_result, NULL, NULL) == ZP_OK);
}

struct batch_seen {
  int progress_calls;
  int bad_percent;
  int request_completions;
  int batch_completions;
  size_t batch_count;
  int32_t first_result;
};

static void on_batch_progress(void* user, int index, int64_t downloaded, int64_t total,
                              int percent) {
  struct batch_seen* seen = (struct batch_seen*)user;
  (void)downloaded;
  (void)total;
  seen->progress_calls += 1;
  if (index < 0 || index > 1 || percent < 0 || percent > 100) seen->bad_percent = 1;
}

static void on_request_complete(void* user, int index, const zp_response* response) {
  struct batch_seen* seen = (struct batch_seen*)user;
  (void)response;
  CHECK(index == 0 || index == 1);
  seen->request_completions += 1;
}

static void on_batch_complete(void* user, const zp_response* const* responses, size_t count) {
  struct batch_seen* seen = (struct batch_seen*)user;
  seen->batch_completions += 1;
  seen->batch_count = count;
  CHECK(count == 2 && responses[0] != NULL);
  CHECK(zp_response_get_codes(responses[0], &seen->first_result, NULL, NULL) == ZP_OK);
}

/* Appends each piece of a stream to the FILE* user; 0 (stop) when the write fails. */
static int on_data(void* user, int32_t request_id, const uint8_t* data, size_t size) {
  (void)request_id;
  return fwrite(data, 1, size, (FILE*)user) == size;
}

/* Appends one log line to the FILE* user (stdio locks the stream: lines come from any thread). A
 * line that is not whole (a newline inside, or a length that is not its own) is marked BAD. */
static void on_log(void* user, int level, const char* line, size_t length) {
  FILE* log = (FILE*)user;
  const int whole = strlen(line) == length && strchr(line, '\n') == NULL;
  fprintf(log, "%s%d %s\n", whole ? "" : "BAD ", level, line);
}

static char* joined(const char* first, const char* second) {
  char* text = (char*)malloc(strlen(first) + strlen(second) + 1);
  CHECK(text != NULL);
  strcpy(text, first);
  strcat(text, second);
  return text;
}

static void check_redaction(void) {
  char shown[64];
  size_t length = 0;
  const char* url = "https://ann:secret@127.0.0.1/f";
  CHECK(zp_redact_url(url, NULL, 0, &length) == ZP_ERROR_BUFFER_TOO_SMALL);
  CHECK(length == strlen("https://ann:***@127.0.0.1/f"));
  CHECK(zp_redact_url(url, shown, length, &length) == ZP_ERROR_BUFFER_TOO_SMALL);
  CHECK(zp_redact_url(url, shown, length + 1, &length) == ZP_OK);
  CHECK(strcmp(shown, "https://ann:***@127.0.0.1/f") == 0);
  CHECK(zp_redact_header_line("authorization: Bearer t", shown, sizeof shown, &length) == ZP_OK);
  CHECK(strcmp(shown, "authorization: ***") == 0);
  CHECK(zp_redact_text("failed at http://a:b@h/x.", shown, sizeof shown, &length) == ZP_OK);
  CHECK(strcmp(shown, "failed at http://a:***@h/x.") == 0);
  CHECK(zp_redact_url(NULL, shown, sizeof shown, &length) == ZP_ERROR_NULL_ARGUMENT);
}

static void check_refusals(void) {
  zp_setting* setting = NULL;
  zp_request* request = NULL;
  zp_response* response = NULL;
  int64_t value = 0;
  const char* text = NULL;
  CHECK(zp_setting_create(NULL, "save", &setting) == ZP_ERROR_NULL_ARGUMENT && setting == NULL);
  CHECK(zp_setting_create("", "save", &setting) == ZP_ERROR_INVALID_ARGUMENT && setting == NULL);
  CHECK(zp_setting_create("root", "save", &setting) == ZP_OK);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_THREAD_NUM, 0) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_TIMEOUT_MS, 5000000000LL) ==
        ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_ROOT_DIR, 1) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_set_string(setting, ZP_SETTING_THREAD_NUM, "4") == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_set_int(setting, 99, 1) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_get_int(setting, ZP_SETTING_THREAD_NUM, &value) == ZP_OK && value == 4);
  /* A yes/no field takes 0 or 1 only, and keeps its own value apart from the others. */
  CHECK(zp_setting_set_int(setting, ZP_SETTING_WRITE_OUT_BEFORE_DELIVERY, 2) ==
        ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_WRITE_OUT_BEFORE_DELIVERY, 0) == ZP_OK);
  CHECK(zp_setting_get_int(setting, ZP_SETTING_VERIFY_TLS, &value) == ZP_OK && value == 1);
  CHECK(zp_setting_get_int(setting, ZP_SETTING_WRITE_OUT_BEFORE_DELIVERY, &value) == ZP_OK &&
        value == 0);
  CHECK(zp_setting_get_int(setting, ZP_SETTING_SPLIT_THRESHOLD_MS, &value) == ZP_OK &&
        value == 2000);
  /* Headers and credentials: the library's own headers, line breaks and bad values refused. */
  CHECK(zp_setting_get_string(setting, ZP_SETTING_USER_AGENT, &text) == ZP_OK &&
        strncmp(text, "libzephyl/", 10) == 0 && strcmp(text + 10, zp_version()) == 0);
  CHECK(zp_setting_set_string(setting, ZP_SETTING_USER_AGENT, "a\r\nX-B: c") ==
        ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_add_header(setting, "Range", "bytes=0-1") == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_add_header(setting, "X-A", "b\nX-B: c") == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_setting_add_header(setting, "X-A", NULL) == ZP_ERROR_NULL_ARGUMENT);
  CHECK(zp_setting_clear_headers(NULL) == ZP_ERROR_NULL_ARGUMENT);
  CHECK(zp_request_create("http://127.0.0.1:1/x", &request) == ZP_OK);
  CHECK(zp_request_add_header(request, "if-range", "\"e\"") == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_request_add_header(request, "X A", "b") == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_request_set_string(request, ZP_REQUEST_USER_NAME, "u\nX-B: c") ==
        ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_request_set_int(request, ZP_REQUEST_AUTH_METHODS, 0) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_request_set_int(request, ZP_REQUEST_AUTH_METHODS, 4) == ZP_ERROR_INVALID_ARGUMENT);
  zp_request_free(request);
  CHECK(zp_manager_execute(NULL, NULL, &response) == ZP_ERROR_NULL_ARGUMENT && response == NULL);
  CHECK(zp_response_get_codes(NULL, NULL, NULL, NULL) == ZP_ERROR_NULL_ARGUMENT);
  CHECK(zp_request_create(NULL, &request) == ZP_ERROR_NULL_ARGUMENT);
  CHECK(zp_set_log_level(9) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_set_log_callback(-1, NULL, NULL) == ZP_ERROR_INVALID_ARGUMENT);
  /* The header this program was built with names the library it runs with; a call's status is
   * never a download's result. */
  CHECK(strcmp(zp_version(), ZEPHYL_VERSION_STRING) == 0);
  CHECK(ZP_ERROR_NULL_ARGUMENT != ZP_RESULT_FAILED &&
        ZP_ERROR_INVALID_ARGUMENT != ZP_RESULT_CANCELLED);
  CHECK(strcmp(zp_status_text(ZP_ERROR_NULL_ARGUMENT), "a required argument is null") == 0);
  check_redaction();
  zp_setting_free(setting);
  zp_setting_free(NULL);
  zp_response_free(NULL);
}

int main(int argc, char** argv) {
  const char *base, *work, *big_md5, *small_md5;
  char *root, *save, *big_url, *small_url, *big_path, *batch_path, *log_path;
  FILE* log = NULL;
  zp_setting* setting = NULL;
  zp_manager* manager = NULL;
  zp_request *big = NULL, *small = NULL, *big_again = NULL;
  zp_batch* batch = NULL;
  zp_response* response = NULL;
  zp_response* responses[2] = {NULL, NULL};
  struct progress_seen seen = {0, 0, 0, 0, 0, 0};
  struct batch_seen batch_seen = {0, 0, 0, 0, 0, 0};
  const char* text = NULL;
  const uint8_t* data = NULL;
  size_t size = 0;
  int32_t result = 0, error = 0, big_id = 0;
  int64_t length = 0;

  if (argc != 5) {
    printf("usage: c_host BASE_URL WORK_DIR MD5_OF_BIG MD5_OF_SMALL\n");
    return 2;
  }
  base = argv[1];
  work = argv[2];
  big_md5 = argv[3];
  small_md5 = argv[4];
  root = joined(work, "/root");
  save = joined(work, "/save");
  big_url = joined(base, "/big.bin");
  small_url = joined(base, "/small.bin");
  big_path = joined(work, "/big.bin");
  batch_path = joined(work, "/big-from-batch.bin");

  log_path = joined(work, "/log.txt");
  log = fopen(log_path, "w");
  CHECK(log != NULL);
  CHECK(zp_set_log_callback(ZP_LOG_VERBOSE, on_log, log) == ZP_OK);

  check_refusals();

  /* Several ranges at once: 1 MiB blocks, three transfers. */
  CHECK(zp_setting_create(root, save, &setting) == ZP_OK);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_BLOCK_SIZE, 1048576) == ZP_OK);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_THREAD_NUM, 3) == ZP_OK);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_RETRY_DELAY_MS, 0) == ZP_OK);
  CHECK(zp_setting_set_int(setting, ZP_SETTING_KEEP_SERVER_TIME, 1) == ZP_OK);
  /* Every request of the manager says who it is; a header added and cleared is not sent. */
  CHECK(zp_setting_set_string(setting, ZP_SETTING_USER_AGENT, "CHost/1") == ZP_OK);
  CHECK(zp_setting_add_header(setting, "X-Dropped", "d") == ZP_OK);
  CHECK(zp_setting_clear_headers(setting) == ZP_OK);
  CHECK(zp_setting_add_header(setting, "X-Setting", "s") == ZP_OK);
  CHECK(zp_manager_create(setting, &manager) == ZP_OK);
  zp_setting_free(setting); /* the manager keeps its own copy */

  /* One download into a chunked file, with progress. */
  CHECK(zp_request_create(big_url, &big) == ZP_OK);
  CHECK(zp_request_set_string(big, ZP_REQUEST_SAVE_PATH, big_path) == ZP_OK);
  CHECK(zp_request_set_callbacks(big, NULL, on_progress, on_complete, &seen) == ZP_OK);
  /* Its own header and credentials, basic at once (the server asks for none). */
  CHECK(zp_request_add_header(big, "X-Request", "r") == ZP_OK);
  CHECK(zp_request_set_string(big, ZP_REQUEST_USER_NAME, "carol") == ZP_OK);
  CHECK(zp_request_set_string(big, ZP_REQUEST_PASSWORD, "pw") == ZP_OK);
  CHECK(zp_request_set_int(big, ZP_REQUEST_AUTH_METHODS, ZP_AUTH_BASIC) == ZP_OK);
  CHECK(zp_request_get_id(big, &big_id) == ZP_OK && big_id >= 1);
  CHECK(zp_manager_execute(manager, big, &response) == ZP_OK);
  CHECK(zp_response_get_codes(response, &result, &error, NULL) == ZP_OK);
  CHECK(result == ZP_RESULT_SUCCESS && error == 0);
  CHECK(zp_response_get_file(response, &text) == ZP_OK && strcmp(text, big_path) == 0);
  CHECK(zp_response_get_md5(response, &text) == ZP_OK && strcmp(text, big_md5) == 0);
  CHECK(zp_response_get_file_length(response, &length) == ZP_OK && length > 0);
  CHECK(seen.completions == 1 && seen.completed_id == big_id && seen.completed_result == 0);
  CHECK(seen.calls >= 1 && seen.last_downloaded == length && seen.last_total == length);
  zp_response_free(response);

  /* A batch: the small file into memory, the big one into another file. */
  CHECK(zp_request_create(small_url, &small) == ZP_OK);
  CHECK(zp_request_set_int(small, ZP_REQUEST_OUTPUT_TYPE, ZP_OUTPUT_MEMORY) == ZP_OK);
  CHECK(zp_request_create(big_url, &big_again) == ZP_OK);
  CHECK(zp_request_set_int(big_again, ZP_REQUEST_OUTPUT_TYPE, ZP_OUTPUT_FILE) == ZP_OK);
  CHECK(zp_request_set_string(big_again, ZP_REQUEST_SAVE_PATH, batch_path) == ZP_OK);
  CHECK(zp_batch_create(&batch) == ZP_OK);
  CHECK(zp_batch_add(batch, small) == ZP_OK && zp_batch_add(batch, big_again) == ZP_OK);
  CHECK(zp_batch_set_callbacks(batch, NULL, on_batch_progress, on_request_complete,
                               on_batch_complete, &batch_seen) == ZP_OK);
  CHECK(zp_manager_batch_execute(manager, batch, responses, 1) == ZP_ERROR_INVALID_ARGUMENT);
  CHECK(zp_manager_batch_execute(manager, batch, responses, 2) == ZP_OK);
  CHECK(batch_seen.batch_completions == 1 && batch_seen.batch_count == 2);
  CHECK(batch_seen.request_completions == 2 && batch_seen.first_result == 0);
  CHECK(batch_seen.progress_calls >= 1 && !batch_seen.bad_percent);
  CHECK(zp_response_get_data(responses[0], &data, &size) == ZP_OK && data != NULL && size > 0);
  CHECK(zp_response_get_md5(responses[0], &text) == ZP_OK && strcmp(text, small_md5) == 0);
  CHECK(zp_response_get_file(responses[1], &text) == ZP_OK && strcmp(text, batch_path) == 0);
  CHECK(zp_response_get_md5(responses[1], &text) == ZP_OK && strcmp(text, big_md5) == 0);
  zp_response_free(responses[0]);
  zp_response_free(responses[1]);

  /* The big file streamed, in order, while its ranges run in parallel. */
  {
    char* streamed_path = joined(work, "/big-streamed.bin");
    FILE* streamed = fopen(streamed_path, "wb");
    CHECK(streamed != NULL);
    CHECK(zp_request_set_int(big, ZP_REQUEST_OUTPUT_TYPE, ZP_OUTPUT_STREAM) == ZP_OK);
    CHECK(zp_request_set_data_callback(big, on_data, streamed) == ZP_OK);
    CHECK(zp_manager_execute(manager, big, &response) == ZP_OK);
    CHECK(fclose(streamed) == 0);
    CHECK(zp_response_get_codes(response, &result, &error, NULL) == ZP_OK);
    CHECK(result == ZP_RESULT_SUCCESS && error == 0);
    CHECK(zp_response_get_file_length(response, &length) == ZP_OK && length == 4 * 1048576 + 123);
    zp_response_free(response);
    /* Again from an offset: only the bytes after it are fetched and handed over. */
    free(streamed_path);
    streamed_path = joined(work, "/big-tail.bin");
    streamed = fopen(streamed_path, "wb");
    CHECK(streamed != NULL);
    CHECK(zp_request_set_int(big, ZP_REQUEST_STREAM_OFFSET, 4 * 1048576) == ZP_OK);
    CHECK(zp_request_get_int(big, ZP_REQUEST_STREAM_OFFSET, &length) == ZP_OK &&
          length == 4 * 1048576);
    CHECK(zp_request_set_int(big, ZP_REQUEST_STREAM_OFFSET, -1) == ZP_ERROR_INVALID_ARGUMENT);
    CHECK(zp_request_set_data_callback(big, on_data, streamed) == ZP_OK);
    CHECK(zp_manager_execute(manager, big, &response) == ZP_OK);
    CHECK(ftell(streamed) == 123);
    CHECK(fclose(streamed) == 0);
    zp_response_free(response);
    free(streamed_path);
  }

  zp_batch_free(batch);
  zp_request_free(big);
  zp_request_free(small);
  zp_request_free(big_again);
  CHECK(zp_manager_free(manager) == ZP_OK);
  /* Once replaced, the callback runs on no thread any more: the file may be closed. */
  CHECK(zp_set_log_callback(ZP_LOG_NONE, NULL, NULL) == ZP_OK);
  CHECK(ftell(log) > 0);
  CHECK(fclose(log) == 0);
  free(log_path);
  free(root);
  free(save);
  free(big_url);
  free(small_url);
  free(big_path);
  free(batch_path);
  printf("ok\n");
  return 0;
}
