// Server-sent events (text/event-stream) as the API streams them: one event per JSON document.
#pragma once

#include <string>

namespace kyv::http {

// The text of one event: its id (omitted when empty), type and one-line data, then the blank
// line that ends it. `data` must hold no line break (compact JSON never does).
inline std::string SseEvent(const std::string& id, const std::string& type,
                            const std::string& data) {
  std::string out;
  out.reserve(id.size() + type.size() + data.size() + 24);
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  out.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
  return out;
}

}  // namespace kyv::http
