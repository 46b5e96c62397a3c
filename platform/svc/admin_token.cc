/*
 * Manages the admin token file. A new token is getrandom output written as hex to a per-process
 * temporary name and then published with link(). link() fails with EEXIST rather than overwrite,
 * so the first file in place stands and a late creator reads it instead. Reading opens the path
 * non-blocking and checks type, mode and size with fstat on that same descriptor. It reads at most
 * kMaxFileBytes and keeps the first line only. AdminTokenPath picks the file from the datastore
 * spec, and AdminTokenMatches compares in a time bound to the expected length.
 */
#include "platform/svc/admin_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kyv {

namespace {

// 32 bytes become 64 hexadecimal characters, two per byte.
constexpr size_t kTokenBytes = 32;
// Far more than any token; a larger file is not one.
constexpr size_t kMaxFileBytes = 4096;

std::string Errno(int e) { return std::strerror(e); }

// Fills `out` with random bytes from the system.
bool RandomBytes(unsigned char* out, size_t n, std::string* err) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop resumes at out + got. An EINTR is
    // retried without counting anything.
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = "cannot read random bytes from the system: " + Errno(errno);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since otherwise the loop would never end.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Creates `path` holding `text`, mode 0600, unless a file is there already (*exists then).
bool CreateExclusive(const std::string& path, const std::string& text, bool* exists,
                     std::string* err) {
  *exists = false;
  const std::string temp = path + ".new." + std::to_string(getpid());
  // The pid in the name keeps concurrent processes on one host apart. O_EXCL turns a leftover
  // temporary of the same name into an error instead of reusing it, and O_NOFOLLOW refuses a
  // symlink there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = "cannot create the admin token file " + temp + ": " + Errno(errno);
    return false;
  }
  // The mode given to open() passes through the umask; 0600 is set whatever it is.
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close() and unlink() can change it.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    *err = "cannot write the admin token file " + temp + ": " + Errno(write_errno);
    return false;
  }
  // link() never replaces: a file made meanwhile by another host wins.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved before unlink() of the temporary, which runs whatever link() did.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) {
    *exists = true;
    return false;
  }
  *err = "cannot create the admin token file " + path + ": " + Errno(link_errno);
  return false;
}

}  // namespace

std::string AdminTokenPath(const std::string& datastore, const std::string& explicit_path) {
  if (!explicit_path.empty()) return explicit_path;
  const std::string sqlite = "sqlite:";
  // Anything not starting with "sqlite:", such as memory or a PostgreSQL URL, gets the default
  // path.
  if (datastore.compare(0, sqlite.size(), sqlite) != 0) return kDefaultAdminTokenPath;
  const std::filesystem::path db(datastore.substr(sqlite.size()));
  // For "sqlite:hearthd.db" the parent is empty, so the result is the bare "admin.token", relative
  // to the working directory.
  return (db.parent_path() / kAdminTokenFileName).string();
}

bool ReadAdminToken(const std::string& path, bool owner_only, std::string* token,
                    std::string* err) {
  // O_NONBLOCK keeps open() from waiting on a FIFO put at the path; the S_ISREG check then refuses
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = "cannot read the admin token file " + path + ": " + Errno(errno);
    return false;
  }
  struct stat st {};
  std::string problem;
  // The checks use the descriptor already open, so the file examined is the file read.
  if (::fstat(fd, &st) != 0) {
    problem = Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = std::string("its mode is ") + mode +
              ": group and others must have no access (chmod 600 it)";
  } else if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    problem = "larger than a token file (" + std::to_string(st.st_size) + " bytes)";
  }
  std::string content;
  if (problem.empty()) {
    // One byte past the cap lets a file that grew after fstat be caught. The loop also stops once
    // content exceeds kMaxFileBytes.
    char buf[kMaxFileBytes + 1];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = Errno(errno);
        break;
      }
      content.append(buf, static_cast<size_t>(n));
      if (content.size() > kMaxFileBytes) {
        problem = "larger than a token file";
        break;
      }
    }
  }
  ::close(fd);
  if (problem.empty()) {
    // With no newline, find gives npos and substr keeps everything. "tok\r\nx" becomes "tok\r" and
    // then "tok".
    content = content.substr(0, content.find('\n'));
    if (!content.empty() && content.back() == '\r') content.pop_back();
    if (content.empty()) problem = "it holds no token";
  }
  if (!problem.empty()) {
    *err = "the admin token file " + path + " is refused: " + problem;
    return false;
  }
  *token = std::move(content);
  return true;
}

bool LoadOrCreateAdminToken(const std::string& path, std::string* token, bool* created,
                            std::string* err) {
  *created = false;
  struct stat st {};
  // Only ENOENT leads to creation. lstat counts a symlink as present even if dangling, so no file
  // is created through it. Other lstat errors fall through to ReadAdminToken, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // ec is not checked: a directory that could not be made shows up as the open() failure in
    // CreateExclusive.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    unsigned char raw[kTokenBytes];
    if (!RandomBytes(raw, sizeof raw, err)) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
      // High nibble first: byte 0x3c gives "3c".
      text += kHex[b >> 4];
      text += kHex[b & 0xf];
    }
    bool exists = false;
    if (CreateExclusive(path, text + "\n", &exists, err)) {
      *token = std::move(text);
      *created = true;
      return true;
    }
    // exists means another process linked its file first, so its token is read below with the
    // owner-only check.
    if (!exists) return false;
  }
  return ReadAdminToken(path, true, token, err);
}

bool AdminTokenMatches(std::string_view presented, std::string_view expected) {
  // Every byte of the expected token is looked at, whatever is presented.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p =
        i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  // Keeps the compiler from ending the loop early once diff is set.
  volatile unsigned char result = diff;
  // An empty expected token never matches, not even an empty presented one.
  return result == 0 && !expected.empty();
}

}  // namespace kyv
