// The admin token: a secret kept in a file readable by its owner only, that a client presents
// before a host's admin interfaces serve it. The host creates the file at its first start; its
// clients (corvel-cli, the HTTP API) read the same file.
#pragma once

#include <string>
#include <string_view>

namespace kyv {

// File name of the token beside a SQLite datastore.
inline constexpr char kAdminTokenFileName[] = "admin.token";
// Where a host started with default flags keeps its token (beside its default datastore
// sqlite:var/hearthd.db), relative to its working directory; also the place for a datastore
// that has no directory (memory, PostgreSQL) when no file is named.
inline constexpr char kDefaultAdminTokenPath[] = "var/admin.token";
// The environment variable through which clients name the token file.
inline constexpr char kAdminTokenFileEnv[] = "KYV_ADMIN_TOKEN_FILE";

// The token file a host uses: `explicit_path` when not empty; else admin.token in the
// directory of a sqlite:PATH `datastore` (the working directory for a bare file name); else
// kDefaultAdminTokenPath.
std::string AdminTokenPath(const std::string& datastore, const std::string& explicit_path);

// Reads the token of the file at `path`: its first line, without the line end. False with
// *err set (naming the path, never the content) when the file cannot be read, is not a
// regular file, is empty, or when `owner_only` and group or others have any access to it.
bool ReadAdminToken(const std::string& path, bool owner_only, std::string* token,
                    std::string* err);

// The host's side: reads the token of `path` like ReadAdminToken(owner_only = true), or, when
// no file is there, creates one with a new token (32 random bytes from the system, as 64
// hexadecimal characters and a line end), mode 0600, creating missing directories. The file is
// made whole under another name and linked into place, so a reader never sees half of it and
// two hosts starting at once end up with the same token. An existing file is never rewritten.
// *created tells whether this call made it. False with *err set on failure.
bool LoadOrCreateAdminToken(const std::string& path, std::string* token, bool* created,
                            std::string* err);

// Whether `presented` equals `expected`, in a time that depends on their lengths only, not on
// where they first differ.
bool AdminTokenMatches(std::string_view presented, std::string_view expected);

}  // namespace kyv
