// Files named on corvel-cli's command line (--password-file, config put @FILE): only regular
// files are read, so that a FIFO without a writer, a terminal or a device cannot hang the
// command or feed it without end.
#pragma once

#include <cstddef>
#include <string>

#include "tools/corvel_cli/cli_error.h"

// Largest file `config put TYPE @FILE` reads.
constexpr size_t kMaxRecordFileBytes = 16u << 20;
// Largest password file.
constexpr size_t kMaxPasswordFileBytes = 4u << 10;

// Reads the regular file at `path` into *out. False with *err set (status 1) when it cannot be
// opened, is not a regular file, cannot be read or holds more than `max_bytes`; then *out is
// empty and at most max_bytes + one chunk were read.
bool ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out, CliError* err);

// `bytes` in words: "16 MiB", "4 KiB", "100 bytes".
std::string SizeText(size_t bytes);
