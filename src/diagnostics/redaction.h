// Redaction of credentials before a URL, a header or a text reaches a log line, an error text or
// a metrics record: a password in a URL's user information and the values of Authorization and
// Proxy-Authorization headers are shown as "***". Pure functions of their arguments, any thread;
// they depend on nothing else in the library (zget compiles this file too).
#pragma once

#include <string>

namespace zephyl {

// The shown replacement of every credential.
inline constexpr const char* kRedacted = "***";

// url with the password of its user information replaced: "https://user:***@host/path". The user
// name stays (it names an account, it opens nothing). A URL without a scheme is read the way
// libcurl reads it ("user:pw@host/path"); a URL without a password comes back unchanged.
std::string redactUrl(const std::string& url);

// The value a header named name may be shown with: "***" for Authorization and
// Proxy-Authorization (any case), value itself for every other header.
std::string redactHeader(const std::string& name, const std::string& value);

// A header line "Name: value" (as handed to libcurl or received) with its value redacted as
// redactHeader does; a line without a colon comes back unchanged.
std::string redactHeaderLine(const std::string& line);

// text with the password of every "scheme://user:password@" inside it replaced, for texts that
// may quote a URL (an error from a lower layer).
std::string redactUrlsIn(const std::string& text);

}  // namespace zephyl
