// The log text of a JSON parse failure: where the parser stopped and why, without any byte of
// the text parsed (the parser's own error text quotes the input near the error, which may hold
// a password). Any thread.
#pragma once

#include <jansson.h>

#include <string>

namespace wyq_json {

// "line L, column C, offset O: <reason>", the reason one of a fixed set of phrases.
std::string ParseErrorText(const json_error_t& error);

}  // namespace wyq_json
