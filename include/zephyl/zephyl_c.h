/*
 * libzephyl's C interface: the whole download manager through opaque handles, plain integers,
 * UTF-8 strings and function pointers, so that any compiler, run-time library or language with
 * a C foreign-function interface (C#, Python ctypes, Rust, Node) can use the library.
 * C99; compiles as C and as C++. Independent of the C++ interface, which stays as it is.
 *
 * Conventions of every function below:
 * - Functions that can fail return an int status: ZP_OK (0) or one of the ZP_ERROR_* codes.
 *   A null or otherwise invalid argument is reported with a code and changes nothing; out
 *   parameters are written only on ZP_OK. zp_status_text names every code.
 * - Handles are created by zp_*_create and released by the matching zp_*_free, which accepts
 *   NULL. Every handle is owned by the caller that created it, or that received it from
 *   zp_manager_execute, zp_manager_batch_execute or zp_response_copy.
 * - Values handed in (strings, requests, settings, batches) are copied: the caller may change or
 *   free them once the call returns. Strings are UTF-8 and end with a zero byte.
 * - A "const char*" or byte pointer handed out is owned by the handle it came from and stays
 *   valid until that field of the handle changes or the handle is freed; never free it.
 * - Settings, requests, batches and responses are used by one thread at a time; a manager may be
 *   called from any number of threads at once.
 * - Callbacks receive the "user" pointer registered with them, unchanged, and must return
 *   normally (a C++ callback that throws is caught and logged). Handles a callback receives are
 *   borrowed: valid only until it returns (zp_response_copy keeps one).
 * - "Callbacks:" after a function says whether a callback of the library (a request's, a
 *   batch's, a data or a log callback) may call it. No callback runs while the library holds a
 *   lock it needs, so every function not marked otherwise may be called from any of them.
 * Results of downloads are the integer codes below (ZP_RESULT_*, and ZP_*_ERROR in a response's
 * error code); they never come as exceptions, and no C++ exception ever leaves this interface.
 * A call's own status (ZP_ERROR_*) has values of its own, shared with no result or error code.
 *
 * This interface is the stable one: within one major version (ZEPHYL_VERSION_MAJOR, also the
 * shared library's SOVERSION) it only grows, and a program built against an older header runs
 * with a newer library. The C++ interface (zephyl.h) carries standard-library types in its
 * records, so it holds only for the compiler and standard library the library was built with.
 */
#ifndef ZEPHYL_ZEPHYL_C_H
#define ZEPHYL_ZEPHYL_C_H

#include <stddef.h>
#include <stdint.h>

#include "zephyl/export.h"
#include "zephyl/zp_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handles, all opaque. */
typedef struct zp_setting zp_setting;
typedef struct zp_request zp_request;
typedef struct zp_batch zp_batch;
typedef struct zp_response zp_response;
typedef struct zp_manager zp_manager;

/* ---- Status of a call ------------------------------------------------------------------- */

/* From -101 down: no ZP_RESULT_* value and no error code of a response is one of them. */
#define ZP_OK 0
#define ZP_ERROR_NULL_ARGUMENT (-101)    /* a required pointer argument is NULL */
#define ZP_ERROR_INVALID_ARGUMENT (-102) /* a value out of range, an unknown field, a wrong type */
#define ZP_ERROR_OUT_OF_MEMORY (-103)
#define ZP_ERROR_NOT_FOUND (-104)        /* no such entry (an alternative host index, say) */
#define ZP_ERROR_WRONG_THREAD (-105)     /* called from a callback of the manager it would stop */
#define ZP_ERROR_INTERNAL (-106)         /* the library failed unexpectedly; the text is logged */
#define ZP_ERROR_BUFFER_TOO_SMALL (-107) /* a caller's buffer cannot hold the text; see below */
#define ZP_ERROR_STORAGE_CONFLICT (-108) /* another manager uses the storage root with other
                                            cache limits */

/* A static English text for a status code ("unknown status" for any other value).
 * Callbacks: yes. */
ZEPHYL_EXPORT const char* zp_status_text(int status);
/* The loaded library's version, "major.minor.patch"; static. Compare it (or its major number)
 * with ZEPHYL_VERSION_STRING, the version of the header the host was built with.
 * Callbacks: yes. */
ZEPHYL_EXPORT const char* zp_version(void);

/* ---- File names a host makes itself ---------------------------------------------------- */

/* Bytes that always hold what zp_safe_file_name writes (255 and the terminating zero). */
#define ZP_FILE_NAME_CAPACITY 256
/* name (from a URL, a list, a server's Content-Disposition) made fit to be one file's name on
 * every system: "/", "\", ":", "*", "?", the double quote, "<", ">", "|" and control characters
 * become "_", trailing dots and spaces go, a name Windows keeps for a device (CON, PRN, AUX, NUL,
 * COM1-COM9, LPT1-LPT9, any extension, any case) gets a "_" in front ("aux.txt" -> "_aux.txt"),
 * and it is cut to 255 bytes. When nothing usable is left ("", "..", "..."), fallback mended the
 * same way (NULL: none), else "download". Written with its zero into buffer of capacity bytes;
 * ZP_ERROR_INVALID_ARGUMENT (buffer unchanged) when it does not fit. */
ZEPHYL_EXPORT int zp_safe_file_name(const char* name, const char* fallback, char* buffer,
                                    size_t capacity);

/* ---- Result and error codes of a download (a response's result code and error code) ----- */

#define ZP_RESULT_SUCCESS 0
#define ZP_RESULT_FAILED (-1)
#define ZP_RESULT_CANCELLED (-2)
#define ZP_EXECUTE_ERROR (-9990)            /* a writer cannot take a chunk's bytes */
#define ZP_BLOCK_HTTP_SERVER_ERROR (-9991)  /* a chunk failed with a bad HTTP status */
#define ZP_BLOCK_HTTP_NETWORK_ERROR (-9992) /* a chunk failed without a usable status */
#define ZP_DATA_WRITE_ERROR (-9993)         /* a writer refused a chunk's bytes */
#define ZP_CANCELLED_ERROR (-9994)          /* for applications; the library never sets it */
#define ZP_ILLEGAL_URL (-9995)              /* the request's url is empty */
#define ZP_CACHE_ERROR (-9996)              /* storage cannot be prepared or placed */
#define ZP_ILLEGAL_HEADER (-9989)           /* a header or credential the library refuses */
#define ZP_ILLEGAL_PROXY (-9985)            /* the setting's proxy URL or bypass list is unusable */
#define ZP_CHECKSUM_MISMATCH (-9988)        /* the content has another digest than asked */
#define ZP_ILLEGAL_CHECKSUM (-9987)         /* ZP_REQUEST_CHECKSUM is not a digest's form */
#define ZP_STREAM_ERROR (-9986)   /* stream: no data callback, or the resource changed mid-way */
#define ZP_STREAM_STOPPED (-9984) /* stream: the data callback returned 0 (ZP_RESULT_CANCELLED) */

/* Causes of a response (zp_response_get_cause): which side failed and how, a closed list, each
 * with a fixed text (zp_cause_text). System numbers (errno, Windows error numbers) are never a
 * cause: they are the underlying code of zp_response_get_codes. */
#define ZP_CAUSE_NONE 0                    /* success */
#define ZP_CAUSE_CANCELLED 1               /* the host cancelled */
#define ZP_CAUSE_STOPPED 2                 /* a stream's data callback stopped it */
#define ZP_CAUSE_INTERNAL 3                /* the library could not run it (memory, threads) */
#define ZP_CAUSE_NETWORK 10                /* the connection broke or failed */
#define ZP_CAUSE_HOST_NOT_FOUND 11         /* the host name does not exist */
#define ZP_CAUSE_CONNECTION_REFUSED 12     /* the server cannot be reached */
#define ZP_CAUSE_TIMED_OUT 13              /* no answer, or no byte, in time */
#define ZP_CAUSE_CERTIFICATE_UNTRUSTED 14
#define ZP_CAUSE_TLS_FAILED 15
#define ZP_CAUSE_PROXY_UNREACHABLE 16
#define ZP_CAUSE_PROXY_REFUSED 17
#define ZP_CAUSE_SERVER_STATUS 20          /* an error status (zp_response_get_http_code) */
#define ZP_CAUSE_SERVER_CLOSED_EARLY 21
#define ZP_CAUSE_SERVER_IGNORES_RANGES 22
#define ZP_CAUSE_SERVER_WRONG_LENGTH 23
#define ZP_CAUSE_TOO_MANY_REDIRECTS 24     /* more than ZP_SETTING_MAX_REDIRECTS: a loop */
#define ZP_CAUSE_SERVER_BAD_ANSWER 25
#define ZP_CAUSE_RESOURCE_CHANGED 26
#define ZP_CAUSE_DISK_FULL 30              /* local disk; the error text names the path */
#define ZP_CAUSE_ACCESS_DENIED 31
#define ZP_CAUSE_FILE_IN_USE 32            /* held open by another program */
#define ZP_CAUSE_NO_SUCH_DRIVE 33          /* the drive or directory does not exist */
#define ZP_CAUSE_NAME_NOT_ALLOWED 34
#define ZP_CAUSE_READ_ONLY 35
#define ZP_CAUSE_DISK_ERROR 36
#define ZP_CAUSE_BAD_URL 40
#define ZP_CAUSE_BAD_HEADER 41
#define ZP_CAUSE_BAD_PROXY 42
#define ZP_CAUSE_BAD_CHECKSUM 43
#define ZP_CAUSE_CHECKSUM_MISMATCH 44
#define ZP_CAUSE_BAD_STREAM 45

/* The fixed text of a download result or error code above ("checksum mismatch"), of a cause
 * ("the host name does not exist"); "unknown code" / "unknown cause" otherwise. Static storage,
 * never NULL. */
ZEPHYL_EXPORT const char* zp_result_text(int code);
ZEPHYL_EXPORT const char* zp_cause_text(int cause);

/* ---- Log level -------------------------------------------------------------------------- */

#define ZP_LOG_VERBOSE 0
#define ZP_LOG_DEBUG 1
#define ZP_LOG_INFO 2
#define ZP_LOG_WARN 3
#define ZP_LOG_ERROR 4
#define ZP_LOG_NONE 5 /* the initial threshold: nothing is logged */

/* Threshold of the library's log, for the whole process. Any thread.
 * ZP_ERROR_INVALID_ARGUMENT unless level is one of ZP_LOG_*. Callbacks: yes. */
ZEPHYL_EXPORT int zp_set_log_level(int level);

/* Receives one log line: its level (ZP_LOG_*) and its text, without time prefix or newline
 * (length bytes; line also ends with a zero byte). line is valid during the call only. */
typedef void (*zp_log_callback)(void* user, int level, const char* line, size_t length);
/* Sets the log's threshold (as zp_set_log_level) and sends every later line to callback instead
 * of standard output, for the whole process; NULL: standard output again. Lines come whole, on
 * the thread that logged them (any thread: the callback must be thread-safe), never while the
 * library holds a lock, so the callback may call this interface. Lines the callback itself
 * causes on its own thread are not handed back to it. Once this returns, no other thread runs
 * the callback it replaced: its user may be freed. Any thread. Callbacks: yes. */
ZEPHYL_EXPORT int zp_set_log_callback(int level_threshold, zp_log_callback callback, void* user);

/* Identity strings forwarded to the metrics library (NULL leaves one unchanged). Set them
 * before downloads start, from one thread. Callbacks: no (downloads read them meanwhile). */
ZEPHYL_EXPORT int zp_set_identity(const char* gid, const char* uid);

/* ---- Showing URLs and texts without credentials ----------------------------------------- */

/* The library shows a URL's password and the values of Authorization and Proxy-Authorization
 * headers as "***" in its log and error texts; these give a host the same for its own texts.
 * Each writes the result and a zero byte to buffer and its length (without the zero) to
 * *length. When capacity cannot hold both: ZP_ERROR_BUFFER_TOO_SMALL, *length is still set
 * (call again with *length + 1 bytes), and buffer is untouched; buffer may then be NULL.
 * Callbacks: yes. */
/* url with the password of its user information replaced: "https://user:***@host/path". */
ZEPHYL_EXPORT int zp_redact_url(const char* url, char* buffer, size_t capacity, size_t* length);
/* A header line "Name: value" with the value replaced for the two credential headers. */
ZEPHYL_EXPORT int zp_redact_header_line(const char* line, char* buffer, size_t capacity,
                                        size_t* length);
/* text with the password of every "scheme://user:password@" inside it replaced. */
ZEPHYL_EXPORT int zp_redact_text(const char* text, char* buffer, size_t capacity,
                                 size_t* length);

/* ---- Settings --------------------------------------------------------------------------- */
/* Callbacks: yes, for every function of this section and of the next three (requests, batches,
 * responses): they touch only the handles they are given. */

/* Fields of a setting. Integer fields are read and written with zp_setting_set_int and
 * zp_setting_get_int, string fields with zp_setting_set_string and zp_setting_get_string; the
 * defaults are those of the C++ interface (ZPSetting, ZPHttpPolicy, ZPCachePolicy). The
 * functions take the field as an int, so that any value a foreign caller passes is checked. */
typedef enum zp_setting_field {
  ZP_SETTING_TIMEOUT_MS = 0,               /* int32; whole transfer of one request; 0: none */
  ZP_SETTING_CONNECT_TIMEOUT_MS = 1,       /* int32; default 10000 */
  ZP_SETTING_SERVER_ERROR_RETRY_COUNT = 2, /* int32; default 1 */
  ZP_SETTING_NET_ERROR_RETRY_COUNT = 3,    /* int32; default 2 */
  ZP_SETTING_EXECUTE_RETRY_COUNT = 4,      /* int32; whole-download repeats; default 1 */
  ZP_SETTING_RETRY_DELAY_MS = 5,           /* int32; default 5000 */
  ZP_SETTING_CA_CERTIFICATE_PATH = 6,      /* string; PEM file or hashed directory; "" system */
  ZP_SETTING_VERIFY_TLS = 7,               /* int32 0 or 1; default 1 */
  ZP_SETTING_STALL_TIMEOUT_MS = 8,         /* int32; default 60000; 0 or less: none */
  ZP_SETTING_MAX_REDIRECTS = 9,            /* int32; default 20; below 0: no limit */
  ZP_SETTING_CACHE_MAX_SIZE = 10,          /* int64 bytes; default 104857600 */
  ZP_SETTING_CACHE_MAX_COUNT = 11,         /* int32; default 100 */
  ZP_SETTING_CACHE_EXPIRED_TIME_MS = 12,   /* int64 ms; default -1: never */
  ZP_SETTING_TASK_THREAD_NUM = 13,         /* int32 >= 1; requests transferring at once; 2 */
  ZP_SETTING_THREAD_NUM = 14,              /* int32 >= 1; most transfers of one download; 4 */
  ZP_SETTING_BLOCK_SIZE = 15,              /* int64 >= 1; chunk size in bytes; 2097152 */
  ZP_SETTING_SAVE_DIR_PATH = 16,           /* string; where finished files go */
  ZP_SETTING_ROOT_DIR = 17,                /* string, not empty; storage root */
  ZP_SETTING_SPLIT_THRESHOLD_MS = 18,      /* int32; open more transfers only while the time
                                              left exceeds it; default 2000; 0: all at once */
  ZP_SETTING_WRITE_OUT_BEFORE_DELIVERY = 19, /* int32 0 or 1; default 1: a finished file's data
                                               reaches the disk before its rename */
  ZP_SETTING_USER_AGENT = 20, /* string; User-Agent of every request, "" none; default
                                "libzephyl/<version>"; CR or LF: ZP_ERROR_INVALID_ARGUMENT */
  ZP_SETTING_KEEP_SERVER_TIME = 21, /* int32 0 or 1; default 0; 1: a delivered file takes the
                                       server's Last-Modified as its modification time */
  ZP_SETTING_PROXY = 22,             /* string; proxy URL (http://, https://, socks4://,
                                        socks5://, with user:password@ for credentials); "" the
                                        system's proxy (see ZP_SETTING_USE_SYSTEM_PROXY) */
  ZP_SETTING_NO_PROXY = 23,          /* string; comma-separated hosts reached without the proxy;
                                        "*" all; default "" */
  ZP_SETTING_USE_SYSTEM_PROXY = 24,  /* int32 0 or 1; default 1: with no ZP_SETTING_PROXY, the
                                        environment's proxy (Linux) or the user's system proxy
                                        (Windows); 0: none */
  ZP_SETTING_MAX_BYTES_PER_SECOND = 25, /* int64; all the manager's downloads together; 0 or
                                           less (the default): no limit */
  ZP_SETTING_COOKIE_FILE = 26, /* string; a Netscape cookie file read before every request, its
                                  cookies sent where their domain and path allow; "" none */
  ZP_SETTING_PROGRESS_SAVE_INTERVAL_MS = 27, /* int32; default 2000: while bytes arrive, a
                                               resumable download's progress is recorded at
                                               least this often; 0: only as blocks finish */
  ZP_SETTING_REPEAT_LASTING_FAILURES = 28, /* int32 0 or 1; default 1: every failure goes
                                          through the retry rules; 0: a 4xx other than 408 and
                                          429, an untrusted certificate, a name that does not
                                          exist or a redirect loop ends the download at once */
  ZP_SETTING_MAX_RETRY_AFTER_MS = 29    /* int32; the longest Retry-After a 429 or 503 is waited
                                          for with ZP_SETTING_REPEAT_LASTING_FAILURES 0; 120000 */
} zp_setting_field;

/* A setting with every default, the storage root first and the save directory second (both
 * copied; neither may be NULL, the root not empty). The caller frees it with zp_setting_free. */
ZEPHYL_EXPORT int zp_setting_create(const char* root_dir, const char* save_dir_path,
                                    zp_setting** out);
ZEPHYL_EXPORT void zp_setting_free(zp_setting* setting);
/* ZP_ERROR_INVALID_ARGUMENT for a string field, an unknown field, or a value outside the
 * field's type or range (a thread count or block size below 1, VERIFY_TLS other than 0 or 1). */
ZEPHYL_EXPORT int zp_setting_set_int(zp_setting* setting, int field, int64_t value);
ZEPHYL_EXPORT int zp_setting_get_int(const zp_setting* setting, int field,
                                     int64_t* value);
/* ZP_ERROR_INVALID_ARGUMENT for an integer or unknown field. value is copied. */
ZEPHYL_EXPORT int zp_setting_set_string(zp_setting* setting, int field,
                                        const char* value);
/* *value is owned by the setting (see the conventions above). */
ZEPHYL_EXPORT int zp_setting_get_string(const zp_setting* setting, int field,
                                        const char** value);
/* Alternative hosts: a failing range of a URL whose authority is host ("name" or "name:port")
 * moves to the alternatives in the order they were added. */
ZEPHYL_EXPORT int zp_setting_add_alternative_host(zp_setting* setting, const char* host,
                                                  const char* alternative);
/* Forgets every alternative of host (nothing to forget is not an error). */
ZEPHYL_EXPORT int zp_setting_clear_alternative_hosts(zp_setting* setting, const char* host);
/* The index-th alternative of host, owned by the setting; ZP_ERROR_NOT_FOUND past the last. */
ZEPHYL_EXPORT int zp_setting_get_alternative_host(const zp_setting* setting, const char* host,
                                                  size_t index, const char** alternative);
/* Adds a header (name and value copied) to every request of a manager made from the setting;
 * a request's header of the same name (in any case) replaces it, and it replaces one the library
 * would send (User-Agent, Accept); an empty value sends no such header. Range and If-Range are
 * the library's own: they, names that are not HTTP tokens and values with CR, LF or NUL give
 * ZP_ERROR_INVALID_ARGUMENT. Authorization and Cookie never follow a redirect to another host. */
ZEPHYL_EXPORT int zp_setting_add_header(zp_setting* setting, const char* name, const char* value);
/* Forgets every header added with zp_setting_add_header. */
ZEPHYL_EXPORT int zp_setting_clear_headers(zp_setting* setting);

/* ---- Requests --------------------------------------------------------------------------- */

#define ZP_OUTPUT_CHUNK_FILE 0 /* one file written in chunks, resumable (the default) */
#define ZP_OUTPUT_FILE 1       /* one file, no resume */
#define ZP_OUTPUT_MEMORY 2     /* bytes kept in memory: zp_response_get_data */
#define ZP_OUTPUT_STREAM 3     /* bytes handed in order to the data callback */

/* HTTP authentication schemes (ZP_REQUEST_AUTH_METHODS). The server's challenge picks one; the
 * credentials go to the URL's host only, never to another host after a redirect. */
#define ZP_AUTH_BASIC 1
#define ZP_AUTH_DIGEST 2

typedef enum zp_request_field {
  ZP_REQUEST_URL = 0,              /* string */
  ZP_REQUEST_SCENE = 1,            /* string; label in the metrics record */
  ZP_REQUEST_SAVE_PATH = 2,        /* string; path of the finished file (file outputs) */
  ZP_REQUEST_USER_VALUE = 3,       /* int32; the host's own, never read by the library */
  ZP_REQUEST_RENAME_IF_EXISTS = 4, /* int32; non-zero keeps an existing file: "name(n).ext" */
  ZP_REQUEST_HIGH_PRIORITY = 5,    /* int32 0 or 1; queued requests: front of the queue */
  ZP_REQUEST_OUTPUT_TYPE = 6,      /* int32; ZP_OUTPUT_* (other values: one file) */
  ZP_REQUEST_USER_NAME = 7,        /* string; HTTP authentication when not empty; no CR or LF */
  ZP_REQUEST_PASSWORD = 8,         /* string; with ZP_REQUEST_USER_NAME */
  ZP_REQUEST_AUTH_METHODS = 9,     /* int32; ZP_AUTH_BASIC | ZP_AUTH_DIGEST (the default), 1-3 */
  ZP_REQUEST_MAX_BYTES_PER_SECOND = 10, /* int64; this request's own limit, shared by its parallel
                                          transfers; 0 or less (the default): none of its own */
  /* string; "sha256:<64 hex>" or "md5:<32 hex>": the digest the result must have, checked before
   * delivery (ZP_CHECKSUM_MISMATCH otherwise, nothing delivered); other text: ZP_ILLEGAL_CHECKSUM */
  ZP_REQUEST_CHECKSUM = 11,
  /* int64; ZP_OUTPUT_STREAM: the first byte handed to the data callback (0, the default: all) */
  ZP_REQUEST_STREAM_OFFSET = 12
} zp_request_field;

/* Called once, just before the download runs the request. */
typedef void (*zp_start_callback)(void* user, int32_t request_id);
/* Called while bytes arrive; total is 0 or less while the length is unknown. */
typedef void (*zp_progress_callback)(void* user, int32_t request_id, int64_t downloaded_bytes,
                                     int64_t total_bytes);
/* Called exactly once with the final response (also for refused and cancelled requests). */
typedef void (*zp_complete_callback)(void* user, int32_t request_id,
                                     const zp_response* response);

/* ZP_OUTPUT_STREAM: the resource's next size bytes, in order from byte 0, on a transfer thread,
 * never two calls at once for one request. Non-zero goes on; 0 stops the download (the response
 * is then ZP_RESULT_CANCELLED with ZP_STREAM_STOPPED). data is valid during the call only. */
typedef int (*zp_data_callback)(void* user, int32_t request_id, const uint8_t* data, size_t size);

/* A request for url (copied; "" is allowed and is refused by the manager with ZP_ILLEGAL_URL)
 * with a new request id (1 for the first request of the process). zp_request_free frees it. */
ZEPHYL_EXPORT int zp_request_create(const char* url, zp_request** out);
ZEPHYL_EXPORT void zp_request_free(zp_request* request);
/* The id that identifies the request in callbacks and cancels; copies of a request keep it. */
ZEPHYL_EXPORT int zp_request_get_id(const zp_request* request, int32_t* id);
ZEPHYL_EXPORT int zp_request_set_int(zp_request* request, int field, int64_t value);
ZEPHYL_EXPORT int zp_request_get_int(const zp_request* request, int field,
                                     int64_t* value);
ZEPHYL_EXPORT int zp_request_set_string(zp_request* request, int field,
                                        const char* value);
ZEPHYL_EXPORT int zp_request_get_string(const zp_request* request, int field,
                                        const char** value);
/* Sets the three callbacks (each may be NULL) and the user pointer they receive. Threads:
 * start and complete run on the thread that runs the request (the caller's for
 * zp_manager_execute, a manager thread for a queued request, the cancelling thread for a
 * queued request that a cancel removes); progress runs on the manager's transfer threads.
 * The library never dereferences user; it must stay valid until complete has run. */
ZEPHYL_EXPORT int zp_request_set_callbacks(zp_request* request, zp_start_callback on_start,
                                           zp_progress_callback on_progress,
                                           zp_complete_callback on_complete, void* user);
/* Sets the receiver of a ZP_OUTPUT_STREAM request's bytes (NULL: none; a stream request without
 * one fails with ZP_STREAM_ERROR) and the user pointer it gets, which must stay valid until the
 * request's complete callback has run. A stream request never shares its download with another
 * request, and keeps nothing on disk. */
ZEPHYL_EXPORT int zp_request_set_data_callback(zp_request* request, zp_data_callback on_data,
                                               void* user);
/* Adds a header to the request (name and value copied); it replaces a header of the same name
 * (in any case) from the setting or the library. The rules of zp_setting_add_header apply. A
 * request that joins a running download of its URL is served with the headers and credentials
 * of the request that started it. */
ZEPHYL_EXPORT int zp_request_add_header(zp_request* request, const char* name, const char* value);

/* ---- Batches ---------------------------------------------------------------------------- */

/* index is the position of the request in the batch, from 0 in the order of zp_batch_add. */
typedef void (*zp_batch_start_callback)(void* user, int index);
/* percent: the whole batch's progress, 0 to 100. */
typedef void (*zp_batch_progress_callback)(void* user, int index, int64_t downloaded_bytes,
                                           int64_t total_bytes, int percent);
typedef void (*zp_batch_request_complete_callback)(void* user, int index,
                                                   const zp_response* response);
/* Once, after the last request completed; responses[i] belongs to the i-th request. */
typedef void (*zp_batch_complete_callback)(void* user, const zp_response* const* responses,
                                           size_t count);

/* An empty batch; zp_batch_free frees it. */
ZEPHYL_EXPORT int zp_batch_create(zp_batch** out);
ZEPHYL_EXPORT void zp_batch_free(zp_batch* batch);
/* Appends a copy of request (its id included; its own callbacks are never called in a batch).
 * Requests are told apart by position: the same request may be added twice. */
ZEPHYL_EXPORT int zp_batch_add(zp_batch* batch, const zp_request* request);
ZEPHYL_EXPORT int zp_batch_count(const zp_batch* batch, size_t* count);
/* Sets the four batch callbacks (each may be NULL) and their user pointer. Threads as for a
 * request's callbacks; batch_complete runs on the thread that completed the last request. With
 * zp_manager_batch_enqueue, request_complete is called only when batch_complete is set. */
ZEPHYL_EXPORT int zp_batch_set_callbacks(zp_batch* batch, zp_batch_start_callback on_start,
                                         zp_batch_progress_callback on_progress,
                                         zp_batch_request_complete_callback on_request_complete,
                                         zp_batch_complete_callback on_batch_complete,
                                         void* user);

/* ---- Responses -------------------------------------------------------------------------- */

/* A copy that the caller owns and frees with zp_response_free (the delivered bytes of memory
 * output are shared, not copied). */
ZEPHYL_EXPORT int zp_response_copy(const zp_response* response, zp_response** out);
ZEPHYL_EXPORT void zp_response_free(zp_response* response);
/* ZP_RESULT_*; the error code (0, ZP_*_ERROR, ZP_ILLEGAL_* or ZP_CHECKSUM_MISMATCH); and the
 * underlying code (libcurl's, 1000 for a bad HTTP status, or a writer's). Any pointer may be
 * NULL. */
ZEPHYL_EXPORT int zp_response_get_codes(const zp_response* response, int32_t* result_code,
                                        int32_t* error_code, int32_t* extra_error_code);
/* The error text ("" on success), owned by the response. */
ZEPHYL_EXPORT int zp_response_get_error_message(const zp_response* response,
                                                const char** message);
/* Path of the delivered file (file outputs; "" for memory output), owned by the response. */
ZEPHYL_EXPORT int zp_response_get_file(const zp_response* response, const char** path);
/* Length in bytes of the delivered content. */
ZEPHYL_EXPORT int zp_response_get_file_length(const zp_response* response, int64_t* length);
/* The delivered bytes of memory output, owned by the response: *data is NULL and *size 0 for
 * file outputs and failures (and may be NULL for an empty download). */
ZEPHYL_EXPORT int zp_response_get_data(const zp_response* response, const uint8_t** data,
                                       size_t* size);
/* MD5 of the delivered content, 32 lowercase hex digits, owned by the response; "" for a failed
 * response or a file that cannot be read (a later call tries again). The first call reads a
 * delivered file: it must not run while another thread uses the same response. */
ZEPHYL_EXPORT int zp_response_get_md5(const zp_response* response, const char** md5);
/* SHA-256 of the delivered content, 64 lowercase hex digits, owned by the response; as
 * zp_response_get_md5 (a checked download carries the digest it computed). */
ZEPHYL_EXPORT int zp_response_get_sha256(const zp_response* response, const char** sha256);
/* The status of the server's answer (0 when no answer came) and the value of one of its header
 * lines by name, in any case (owned by the response); ZP_ERROR_NOT_FOUND when the answer had no
 * such line. */
ZEPHYL_EXPORT int zp_response_get_http_code(const zp_response* response, int32_t* http_code);
/* The response's cause (ZP_CAUSE_*; ZP_CAUSE_NONE on success, ZP_CAUSE_CANCELLED when
 * cancelled). */
ZEPHYL_EXPORT int zp_response_get_cause(const zp_response* response, int32_t* cause);
ZEPHYL_EXPORT int zp_response_get_header(const zp_response* response, const char* name,
                                         const char** value);

/* ---- The download manager --------------------------------------------------------------- */

/* A manager built from a copy of setting; it starts its threads at once.
 * ZP_ERROR_STORAGE_CONFLICT (and no manager) while another manager of the process uses the same
 * storage root with other cache limits (ZP_SETTING_CACHE_*): the limits of a storage root hold
 * for every manager on it, so they must agree; a root is free for other limits once the
 * managers on it are freed. The conflict is also logged at ZP_LOG_ERROR. Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_create(const zp_setting* setting, zp_manager** out);
/* Runs every queued request to its end (their complete callbacks included), stops the
 * manager's threads and frees it. ZP_ERROR_WRONG_THREAD (and nothing freed) when called from a
 * callback of this manager; no other call on it may run or start meanwhile. NULL: ZP_OK.
 * Callbacks: no (ZP_ERROR_WRONG_THREAD from this manager's request and batch callbacks; never
 * from a log callback). */
ZEPHYL_EXPORT int zp_manager_free(zp_manager* manager);

/* Downloads request on the calling thread and stores its response in *out, which the caller
 * frees. The request's complete callback has run exactly once before this returns.
 * Callbacks: from start and complete callbacks, yes; not from progress, data or log callbacks,
 * which run on transfer threads: the download would hold one of them until it ended. */
ZEPHYL_EXPORT int zp_manager_execute(zp_manager* manager, const zp_request* request,
                                     zp_response** out);
/* Queues a copy of request and returns at once; its callbacks report the outcome.
 * Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_enqueue(zp_manager* manager, const zp_request* request);
/* Queues a copy of every request of batch; the batch callbacks report. Empty batch: nothing.
 * Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_batch_enqueue(zp_manager* manager, const zp_batch* batch);
/* Queues the batch and waits for it. responses must have room for zp_batch_count pointers
 * (capacity); responses[i] receives the response of the i-th request, which the caller frees.
 * ZP_ERROR_INVALID_ARGUMENT when capacity is smaller than the batch; ZP_ERROR_WRONG_THREAD from
 * a callback of this manager (it would wait for the very thread it runs on).
 * Callbacks: no (ZP_ERROR_WRONG_THREAD from this manager's callbacks; never from a log
 * callback). */
ZEPHYL_EXPORT int zp_manager_batch_execute(zp_manager* manager, const zp_batch* batch,
                                           zp_response** responses, size_t capacity);

/* Cancel every request, one request by its id, or every request for url. A queued request
 * completes at once, on the calling thread, with ZP_RESULT_CANCELLED; a running download stops
 * within moments and every request it serves completes likewise (error code 0, no message,
 * nothing delivered; a chunked download keeps what it stored, to resume). By id, a running
 * download stops only for the id of the request that started it: a request that joined a
 * download of its URL is cancelled by URL. A completed request is not changed. Callbacks: yes
 * (a request may cancel itself from its own progress or data callback). */
ZEPHYL_EXPORT int zp_manager_cancel_all(zp_manager* manager);
ZEPHYL_EXPORT int zp_manager_cancel_by_request(zp_manager* manager, int32_t request_id);
ZEPHYL_EXPORT int zp_manager_cancel_by_url(zp_manager* manager, const char* url);
/* The rate limit of all the manager's downloads together, in bytes per second (0 or less: none);
 * running transfers follow it within about a tenth of a second. Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_set_max_bytes_per_second(zp_manager* manager,
                                                      int64_t bytes_per_second);
/* The own limit of a queued or running request (see ZP_REQUEST_MAX_BYTES_PER_SECOND). A request
 * that joined a running download of its URL shares that download's limit (set by the request
 * that started it) and changes it through its own id. ZP_ERROR_NOT_FOUND when the manager knows
 * no queued or running request of that id. Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_set_request_max_bytes_per_second(zp_manager* manager,
                                                              int32_t request_id,
                                                              int64_t bytes_per_second);
/* Bytes stored and total length of the download of url, from a running download or from its
 * stored progress. *found (may be NULL) is 1 when there was something to report, else 0 and
 * the counts are untouched; downloaded and total may each be NULL. Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_fetch_progress(zp_manager* manager, const char* url,
                                            int64_t* downloaded, int64_t* total, int* found);
/* Cancel, then delete what is stored: everything, a request's URL, or url (files a running
 * download holds go when it lets them go). Callbacks: yes. */
ZEPHYL_EXPORT int zp_manager_remove_all_cache(zp_manager* manager);
ZEPHYL_EXPORT int zp_manager_remove_cache_by_request(zp_manager* manager, int32_t request_id);
ZEPHYL_EXPORT int zp_manager_remove_cache_by_url(zp_manager* manager, const char* url);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHYL_ZEPHYL_C_H */
