/*
 * Authenticates HTTP requests by bearer token. LoadFile reads candidate tokens from a size-checked
 * regular file, and the constructor keeps only their SHA-256 digests. Check parses the
 * Authorization header and compares the presented token's digest with every stored digest using
 * CRYPTO_memcmp. Hashing first gives fixed 32-byte inputs, so comparison time depends neither on
 * token length nor on where the bytes differ.
 */
#include "tools/hearthd/http/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

namespace kyv::http {

namespace {

// 64 KiB; compared with st_size before the file is opened, so an oversized file is refused without
// reading its content.
constexpr off_t kMaxTokenFileBytes = 64 << 10;

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Strips only space, tab and CR at both ends; CR matters because getline keeps the '\r' of CRLF
// line endings.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Both inputs become equal-length 32-byte digests, so "tok-12" against "tok-123" costs the same as
// two identical strings.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const auto da = Digest(a);
  const auto db = Digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool TokenAuth::LoadFile(const std::string& path, std::vector<std::string>* tokens,
                         std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read the token file " + path;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the token file " + path + " is not a regular file";
    return false;
  }
  if (st.st_size > kMaxTokenFileBytes) {
    *error = "the token file " + path + " is larger than 64 KiB";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the token file " + path;
    return false;
  }
  // Cleared only once the file has opened, so a failing stat or open leaves the caller's vector
  // untouched.
  tokens->clear();
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view t = Trim(line);
    // The '#' test runs on the trimmed line, so "  # x" is skipped too; a '#' later in a line
    // stays part of the token.
    if (t.empty() || t.front() == '#') continue;
    tokens->emplace_back(t);
  }
  if (tokens->empty()) {
    *error = "the token file " + path + " holds no token";
    return false;
  }
  return true;
}

TokenAuth::TokenAuth(const std::vector<std::string>& tokens) {
  for (const auto& t : tokens) digests_.push_back(Digest(t));
}

TokenAuth::Verdict TokenAuth::Check(const Request& request) const {
  const auto it = request.find(boost::beast::http::field::authorization);
  if (it == request.end()) return Verdict::kMissing;
  std::string_view value(it->value().data(), it->value().size());
  value = Trim(value);
  // The scheme is case-insensitive (RFC 9110); one or more blanks follow it.
  constexpr std::string_view kScheme = "bearer";
  // At least one character must follow the scheme: "Bearer" (6 chars) alone is kMissing, not
  // kWrong.
  if (value.size() <= kScheme.size()) return Verdict::kMissing;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return Verdict::kMissing;
  }
  // Only a space is accepted as the separator, so "Bearerfirst-token" fails here; the Trim below
  // removes any further blanks.
  if (value[kScheme.size()] != ' ') return Verdict::kMissing;
  const std::string_view token = Trim(value.substr(kScheme.size() + 1));
  if (token.empty()) return Verdict::kMissing;
  // Every digest is compared, whichever matches, so the time tells nothing of which one did.
  const auto presented = Digest(token);
  int matched = 0;
  for (const auto& d : digests_) {
    // There is no early break; with no digests the loop never runs and every well-formed header
    // yields kWrong.
    matched |= CRYPTO_memcmp(presented.data(), d.data(), d.size()) == 0;
  }
  return matched ? Verdict::kAllowed : Verdict::kWrong;
}

}  // namespace kyv::http
