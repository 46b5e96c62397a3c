/*
 * Builds and reads JSON for the API: JsonText writes compact text and falls back to escaped output
 * when the text is not UTF-8, and ParseJsonObject runs jsoncpp in strict mode with a depth of 64,
 * turning its multi-line error text into one line. RequestMediaType normalises Content-Type, and
 * JsonResponse and ItemsJson build answer bodies from JSON text or values.
 */
#include "tools/hearthd/http/json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/svc/tcp/peer_text.h"

namespace kyv::http {

// ASCII bytes advance one at a time; otherwise DecodeUtf8's length is taken, and a length of 0
// marks the text as not UTF-8.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const size_t n = DecodeUtf8(text.substr(i), &code_point);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // With emitUTF8 non-ASCII text is written as it is, which is why the result is checked just
  // after.
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, value);
  if (IsUtf8(text)) return text;
  // A string that is not UTF-8 (bytes a client sent, echoed in a message): every non-ASCII
  // character escaped, the bad bytes as U+FFFD, so that the answer is JSON still.
  builder["emitUTF8"] = false;
  return Json::writeString(builder, value);
}

bool ParseJsonObject(const std::string& text, Json::Value* out, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which sets its own stackLimit and would otherwise overwrite this one.
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), out, &errs);
  } catch (const Json::Exception&) {
    // jsoncpp throws, rather than failing, past its nesting limit.
    *error = "the body is not valid JSON: nested more than 64 deep";
    return false;
  }
  if (!parsed) {
    // jsoncpp's text is "* Line 1, Column 5\n  message\n" per error: the first, on one line.
    std::string flat;
    for (char c : errs.substr(0, errs.find("\n*"))) {
      if (c == '\n') c = ' ';
      if (c == '*' && flat.empty()) continue;
      if (c == ' ' && (flat.empty() || flat.back() == ' ')) continue;
      flat += c;
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    *error = "the body is not valid JSON: " + flat;
    return false;
  }
  // Valid JSON that is not an object, such as "[1]", is refused here.
  if (!out->isObject()) {
    *error = "the body must be a JSON object";
    return false;
  }
  return true;
}

std::string RequestMediaType(const Request& request) {
  // A missing header gives ""; e.g. " Application/JSON ; charset=utf-8" becomes
  // "application/json".
  std::string type(request[boost::beast::http::field::content_type]);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t lead = 0;
  while (lead < type.size() && (type[lead] == ' ' || type[lead] == '\t')) ++lead;
  type.erase(0, lead);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

Response JsonResponse(boost::beast::http::status status, std::string body) {
  // No Cache-Control is set here; Serve's respond hook adds no-store when a route sets none.
  Response rsp(status, 11);
  rsp.set(boost::beast::http::field::content_type, "application/json");
  rsp.body() = std::move(body);
  return rsp;
}

Response JsonResponse(boost::beast::http::status status, const Json::Value& doc) {
  return JsonResponse(status, JsonText(doc));
}

std::string ItemsJson(const std::vector<std::string>& items) {
  std::string out = "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // An empty item is written as {} so the array stays valid JSON; other items are copied as
    // given.
    out += items[i].empty() ? "{}" : items[i];
  }
  out += "]}";
  return out;
}

}  // namespace kyv::http
