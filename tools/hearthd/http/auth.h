// Bearer-token authentication of the HTTP API. Tokens come from a file, one per line; the host
// keeps only their SHA-256 digests and compares a presented token with every one of them in
// time that does not depend on where they differ.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hearthd/http/exchange.h"

namespace kyv::http {

// True when `a` and `b` are equal; the time taken depends on neither their content nor the
// position of a difference (both are hashed first, then the digests compared in full).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

class TokenAuth {
 public:
  enum class Verdict {
    kAllowed,
    kMissing,  // no "Authorization: Bearer TOKEN" header: 401
    kWrong,    // a token that is none of the host's: 403
  };

  // Reads the tokens of `path`: one per line, surrounding blanks trimmed; empty lines and lines
  // starting with '#' are skipped. The file must be a regular file of at most 64 KiB holding at
  // least one token. False, with *error naming the file (never its content), otherwise.
  static bool LoadFile(const std::string& path, std::vector<std::string>* tokens,
                       std::string* error);

  // No tokens: every request is refused (kMissing or kWrong).
  explicit TokenAuth(const std::vector<std::string>& tokens);

  Verdict Check(const Request& request) const;
  size_t token_count() const { return digests_.size(); }

 private:
  std::vector<std::array<unsigned char, 32>> digests_;
};

}  // namespace kyv::http
