// The JSON of a configuration write, checked before and after protobuf's parser reads it: the
// parser alone takes lists of lists, quoted booleans, unknown enum numbers, trailing commas and
// duplicate keys without a word, and spends time and memory without bound on a large request.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

// A configuration record's JSON: at most this many bytes, arrays and objects nested at most
// this deep, at most this many values (keys, scalars, arrays and objects).
constexpr size_t kMaxConfigJsonBytes = 4u << 20;
constexpr int kMaxConfigJsonDepth = 32;
constexpr size_t kMaxConfigJsonValues = 65536;

// Empty when `json` is one strict JSON object (RFC 8259: no trailing comma, no comment, valid
// UTF-8 and escapes) that fits the record type `type`: every key names a field of its message
// (by its name or its JSON name) once; a message is an object; a list is an array whose
// elements are not arrays; a boolean is true or false; an enum is one of its value names or
// numbers; an integer is a number or a numeric string, whole and within its type. Size, depth
// and the number of values are checked first, by a scan that skips strings, so that nothing
// larger reaches a parser. Otherwise why not, naming the field ("vtype: -1 is not a CloudType
// value"). Never quotes more than a little of what the peer sent.
std::string CheckConfigJson(const std::string& json, const google::protobuf::Descriptor* type);

// Empty when the parsed `record` holds only values its fields can mean: no unknown field,
// prefixes within their address family, addresses that parse, counts and sizes that are
// positive, and the bounds of the connector's input on every string (names of at most 80
// characters, identifiers of at most 256 bytes, no control characters). Otherwise why not,
// naming the field.
std::string CheckConfigRecord(const google::protobuf::Message& record);
