/*
 * While active, swaps the buffers of std::cout and std::cerr for string buffers. Stop puts the
 * saved buffers back; WriteOut then prints the held text, and Drop discards it. The destructor
 * writes out whatever is still held.
 */
#include "infrastructure/common/log_renderer/held_output.h"

#include <iostream>
#include <string>

namespace kyv::infra::log {

HeldOutput::HeldOutput(bool active) : active_(active) {
  if (!active_) return;
  // Flushed first so that text written before holding began is not captured.
  std::cout.flush();
  std::cerr.flush();
  saved_out_ = std::cout.rdbuf(&out_);
  saved_err_ = std::cerr.rdbuf(&err_);
}

HeldOutput::~HeldOutput() {
  try {
    WriteOut();
  } catch (...) {
    Stop();  // out of memory for the held text: the streams are given back all the same
  }
}

void HeldOutput::Stop() {
  if (saved_out_ == nullptr) return;
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  saved_out_ = saved_err_ = nullptr;
}

void HeldOutput::WriteOut() {
  Stop();
  if (!active_) return;
  // Cleared so that a later WriteOut, or the destructor, prints nothing a second time.
  active_ = false;
  const std::string out = out_.str();
  const std::string err = err_.str();
  if (!out.empty()) std::cout.write(out.data(), static_cast<std::streamsize>(out.size())).flush();
  if (!err.empty()) std::cerr.write(err.data(), static_cast<std::streamsize>(err.size())).flush();
}

void HeldOutput::Drop() {
  Stop();
  active_ = false;
}

}  // namespace kyv::infra::log
