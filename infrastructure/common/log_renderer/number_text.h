// The "everything" text of a document: the numbers of a log, one after the other.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/log_renderer/es_renderer.h"

namespace kyv::infra::log {

// Appends the values of the message's top-level int32, uint32 and uint64 fields (signed and fixed
// variants too), each followed by a blank, in declaration order: a repeated field each of its
// values, a singular one its value or, unset, its default. Fields whose names end in
// "_timestamp", "_ip" or "_ips" and fields of other types are left out. The fields to write are
// worked out once per message type.
void AppendNumberText(const google::protobuf::Message& message, std::string* out);

// The same, reading the values from `serialized`, the message's serialized form
// (SerializePartialToString of the message as it stands); through reflection when `serialized`
// turns out not to be a serialized message.
void AppendNumberText(const google::protobuf::Message& message, std::string_view serialized,
                      std::string* out);

// The same, from the digits of a document that ESRenderer wrote from the message's serialized
// form into *out, the string this text is appended to: `texts` are the document's top-level
// integer values as ESRenderer listed them (set_integer_texts), for a parser that excludes no
// field. Each value's text is copied, not converted again.
void AppendNumberText(const google::protobuf::Message& message,
                      const std::vector<ESRenderer::IntegerText>& texts, std::string* out);

}  // namespace kyv::infra::log
