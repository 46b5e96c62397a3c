// JSON for the HTTP API: compact text of a jsoncpp value, and a strict parser for request
// bodies with bounds on nesting.
#pragma once

#include <json/value.h>

#include "tools/hearthd/http/exchange.h"

#include <string>
#include <string_view>
#include <vector>

namespace kyv::http {

// Whether `text` is UTF-8 throughout.
bool IsUtf8(std::string_view text);

// `value` as compact JSON text, UTF-8 kept as it is.
std::string JsonText(const Json::Value& value);

// Parses `text` as one JSON object: strict (no comments, no trailing commas, no duplicate keys),
// nested at most 64 deep. False, with *error saying why, otherwise.
bool ParseJsonObject(const std::string& text, Json::Value* out, std::string* error);

// The media type of a request's body, without parameters or spaces, in lower case ("" when
// the request names none).
std::string RequestMediaType(const Request& request);

// An answer of `status` carrying the JSON text `body` (Content-Type application/json).
Response JsonResponse(boost::beast::http::status status, std::string body);
Response JsonResponse(boost::beast::http::status status, const Json::Value& doc);

// `items` (each already JSON text) as {"items":[...]}.
std::string ItemsJson(const std::vector<std::string>& items);

}  // namespace kyv::http
