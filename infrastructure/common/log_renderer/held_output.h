// Messages held back while the answer to an earlier bulk request is pending.
#pragma once

#include <sstream>
#include <streambuf>

namespace kyv::infra::log {

// While active, holds what the process writes to std::cout and std::cerr, so that messages about
// the records after a batch whose answer is pending come out after that answer's own messages,
// and not at all when the batch has to be sent again (the records are read again then).
class HeldOutput {
 public:
  // Holds only when `active`.
  explicit HeldOutput(bool active);
  // Writes out what is still held.
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Stops holding; what was held waits for WriteOut or Drop.
  void Stop();
  // Stops holding and writes what was held to the streams it was meant for.
  void WriteOut();
  // Stops holding and forgets what was held.
  void Drop();

 private:
  bool active_;
  std::stringbuf out_;
  std::stringbuf err_;
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
};

}  // namespace kyv::infra::log
