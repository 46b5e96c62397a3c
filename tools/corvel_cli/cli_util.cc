#include "tools/corvel_cli/cli_util.h"

#include <gflags/gflags.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "proto/admin.pb.h"

DECLARE_int32(timeout);

bool AdminClient::Call(const std::string& method, const google::protobuf::Message& request,
                       google::protobuf::Message* response, int timeout_sec, std::string* err) {
  return CallMethod(ConfigService::descriptor()->FindMethodByName(method), request, response,
                    timeout_sec, err);
}

bool AdminClient::CallMethod(const google::protobuf::MethodDescriptor* method,
                             const google::protobuf::Message& request,
                             google::protobuf::Message* response, int timeout_sec,
                             std::string* err) {
  if (!connected_) {
    if (!client_.Connect(host_, std::to_string(port_), 5000, err)) return false;
    connected_ = true;
  }
  return client_.Call(method, request, response, timeout_sec, err);
}

bool ReadFileBounded(const std::string& path, size_t max_bytes, std::string* out,
                     std::string* err) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    *err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  std::vector<char> chunk(64 << 10);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    out->append(chunk.data(), n);
    if (out->size() > max_bytes) {
      *err = path + " holds more than " + std::to_string(max_bytes >> 20) + " MiB; refused";
      out->clear();
      return false;
    }
    if (n == chunk.size()) continue;
    if (std::ferror(file.get())) {
      *err = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
}

int WriteTimeout() {
  return gflags::GetCommandLineFlagInfoOrDie("timeout").is_default ? 90 : FLAGS_timeout;
}

int Fail(const std::string& msg) {
  std::cerr << "corvel-cli: " << msg << "\n";
  return 1;
}

std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.add_whitespace = true;
  google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

std::string Printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += Printable(row[i]);
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}
