/*
 * Reads files named on the command line, refusing anything that is not a regular file or is over a
 * size limit. ReadRegularFile opens the file without blocking and checks its type on the open
 * descriptor. It then reads in 64 KiB chunks until end of file, stopping as soon as the limit is
 * passed. Fd closes the descriptor on every return, and SizeText words the limit in the error.
 */
#include "tools/corvel_cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/corvel_cli/text.h"

namespace {

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string SizeText(size_t bytes) {
  // Picks the largest unit that divides exactly: 16 << 20 gives "16 MiB" and 4096 gives "4 KiB",
  // but 1536 gives "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out, CliError* err) {
  out->clear();
  const std::string shown = Printable(path);
  // O_NONBLOCK: opening a FIFO that has no writer returns at once instead of waiting for one.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    *err = CliError(kExitFailed, "cannot read " + shown + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, whatever the path names
  // afterwards.
  if (fstat(fd.get(), &st) != 0) {
    *err = CliError(kExitFailed, "cannot read " + shown + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = CliError(kExitFailed, "cannot read " + shown + ": it is " + KindOf(st.st_mode) +
                                     "; give a regular file");
    return false;
  }
  std::vector<char> chunk(64 << 10);
  for (;;) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      *err = CliError(kExitFailed, "cannot read " + shown + ": " + std::strerror(errno));
      out->clear();
      return false;
    }
    if (n == 0) return true;
    out->append(chunk.data(), static_cast<size_t>(n));
    // The size is checked after appending, so a refused file has had up to max_bytes plus one
    // chunk read. A max_bytes of 0 refuses any nonempty file but accepts an empty one.
    if (out->size() > max_bytes) {
      *err = CliError(kExitFailed, shown + " holds more than " + SizeText(max_bytes) + "; refused");
      out->clear();
      return false;
    }
  }
}
