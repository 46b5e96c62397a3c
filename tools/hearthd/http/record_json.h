// Records of the HTTP API as JSON: the schema's field names, only the fields that are set (and
// lists that are not empty), enumerations by name, bytes in base64, and 64-bit integers as
// numbers where a JSON number holds them exactly (|v| <= 2^53), as strings beyond.
#pragma once

#include <google/protobuf/message.h>
#include <json/value.h>

namespace kyv::http {

Json::Value RecordJson(const google::protobuf::Message& m);

}  // namespace kyv::http
