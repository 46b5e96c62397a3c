// Base64 text of bytes (RFC 4648): the standard alphabet with padding, as JSON carries bytes,
// and the URL-safe alphabet without padding, for tokens that travel in URLs.
#pragma once

#include <string>
#include <string_view>

namespace kyv {

std::string Base64Encode(std::string_view in);
std::string Base64UrlEncode(std::string_view in);

}  // namespace kyv
