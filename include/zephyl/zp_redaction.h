// Showing URLs, header lines and texts without their credentials, the way the library's own log
// lines and error texts show them: the password of a URL's user information and the values of
// Authorization and Proxy-Authorization headers become "***". For a host's own log and messages.
// Pure functions of their arguments; any thread. C: zp_redact_url and its siblings.
#pragma once

#include <string>

#include "zephyl/export.h"

namespace zephyl {

// url with the password of its user information replaced: "https://user:***@host/path". The user
// name stays (it names an account, it opens nothing). A URL without a scheme is read the way
// libcurl reads it ("user:pw@host/path"); a URL without a password comes back unchanged.
ZEPHYL_EXPORT std::string redactUrl(const std::string& url);

// A header line "Name: value" (as sent or received) with the value of Authorization and
// Proxy-Authorization (any case) replaced; other lines, and a line without a colon, unchanged.
ZEPHYL_EXPORT std::string redactHeaderLine(const std::string& line);

// text with the password of every "scheme://user:password@" inside it replaced, for texts that
// may quote a URL (an error message).
ZEPHYL_EXPORT std::string redactUrlsIn(const std::string& text);

}  // namespace zephyl
