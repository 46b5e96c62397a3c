// What corvel-cli prints: text from outside made safe on a terminal (in tables, messages and
// errors, whole commands included), JSON that is exact and parses, and files read only when they
// are regular files.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "proto/config.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "tools/corvel_cli/cli_test_host.h"
#include "tools/corvel_cli/cli_util.h"
#include "tools/corvel_cli/files.h"
#include "tools/corvel_cli/json.h"
#include "tools/corvel_cli/text.h"

namespace {

using corvel_cli_test::HostSetup;
using corvel_cli_test::Outcome;
using corvel_cli_test::RunCli;

// What a terminal must never receive from outside: ESC, BEL, the 8-bit CSI (as a character and
// as a raw byte), the right-to-left override, other C1 controls, a byte that is not UTF-8.
const std::vector<std::string> kRaw = {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae",
                                       "\xc2\x85", "\x9b", "\xff", "\r"};

void ExpectNoRawControls(const std::string& text) {
  for (const std::string& bad : kRaw) {
    EXPECT_EQ(text.find(bad), std::string::npos)
        << "raw " << testing::PrintToString(bad) << " in " << testing::PrintToString(text);
  }
}

TEST(PrintableTest, EveryUnsafeCharacterBecomesOneQuestionMark) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 stays
      {"a\nb\tc\rd", "a?b?c?d"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"x\x7fy", "x?y"},
      {"csi \xc2\x9b" "31m", "csi ?31m"},     // U+009B
      {"nel \xc2\x85.", "nel ?."},           // U+0085
      {"raw \x9b" "31m \xff", "raw ?31m ?"},  // bytes that start no UTF-8 character
      {"rlo \xe2\x80\xae" "cba", "rlo ?cba"},  // U+202E
      {"iso \xe2\x81\xa6x\xe2\x81\xa9", "iso ?x?"},  // U+2066, U+2069
      {"lrm \xe2\x80\x8e ls \xe2\x80\xa8", "lrm ? ls ?"},
      {"over \xc0\xaf long", "over ?? long"},  // an overlong '/'
      {"sur \xed\xa0\x80", "sur ???"},        // a surrogate
      {"cut \xe2\x80", "cut ??"},             // a character cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Printable(c.in), c.out);
  }
}

TEST(PrintableTest, WidthsAndCutsCountCharactersNotBytes) {
  EXPECT_EQ(DisplayWidth("caf\xc3\xa9"), 4u);
  EXPECT_EQ(CutToWidth("caf\xc3\xa9-latt\xc3\xa9", 7), "caf\xc3\xa9...");
  EXPECT_EQ(CutToWidth("short", 7), "short");
  std::ostringstream out;
  PrintTable({{"N", "X"}, {"caf\xc3\xa9", "1"}, {"ab", "2"}}, out);
  EXPECT_EQ(out.str(), "N     X\ncaf\xc3\xa9  1\nab    2\n");
}

// Writes `chunks` to std::cout and std::cerr through a guard, as separate writes.
std::string Guarded(const std::vector<std::string>& chunks, bool control) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  {
    OutputGuard guard;
    for (const auto& c : chunks) std::cout << c;
    if (control) WriteControl(std::cout, "\r\033[K");
    std::cout << std::flush;
  }
  std::cout.rdbuf(saved);
  return sink.str();
}

TEST(OutputGuardTest, StreamsKeepLinesAndUtf8AndLoseControls) {
  const struct {
    std::vector<std::string> chunks;
    bool control;
    std::string out;
  } cases[] = {
      {{"line one\n", "two\tcols\n"}, false, "line one\ntwo\tcols\n"},
      {{"\x1b[2J", "x\x07\n"}, false, "?[2Jx?\n"},
      // A character split across writes arrives whole; a broken one does not.
      {{"caf\xc3", "\xa9\n"}, false, "caf\xc3\xa9\n"},
      {{"\xe2\x80", "\xae!\n"}, false, "?!\n"},
      {{"cut \xe2\x80"}, false, "cut ??"},
      // The program's own controls pass, in order.
      {{"50%"}, true, "50%\r\033[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    EXPECT_EQ(Guarded(c.chunks, c.control), c.out);
  }
}

TEST(JsonTest, StringsAreExactAndSafeNumbersAreNumbers) {
  const struct {
    std::string in, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\x1b]0;t\x07\n", "\"\\u001b]0;t\\u0007\\n\""},
      {"\xc2\x9b" "1 \xe2\x80\xae", "\"\\u009b1 \\u202e\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff\x9b", "\"bad \\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string q = JsonQuote(c.in);
    EXPECT_EQ(q, c.quoted);
    // What a JSON reader gets back is the text (bytes that are not UTF-8 aside).
    google::protobuf::Value v;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(q, &v).ok());
    if (c.in.find('\xff') == std::string::npos) {
      EXPECT_EQ(v.string_value(), c.in);
    }
    ExpectNoRawControls(q);
  }
  CorvelHostRuntime host;
  host.set_name("esx");
  host.set_mem(int64_t{1} << 62);
  host.set_cntlr_accessible(true);
  host.add_vm_uuids("vm-1");
  const JsonValue json = ProtoToJson(host, {"quarantined", "network_uuids"});
  EXPECT_EQ(json.Dump(false),
            "{\"name\":\"esx\",\"mem\":4611686018427387904,\"network_uuids\":[],"
            "\"vm_uuids\":[\"vm-1\"],\"cntlr_accessible\":true,\"quarantined\":false}");
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvel_cli_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, OnlyRegularFilesAreReadAndTheLimitIsNamed) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big";
  std::ofstream(big) << std::string(5000, 'x');
  const std::string small = dir_ + "/small";
  std::ofstream(small) << "pw\nrest";
  const struct {
    std::string path;
    size_t max;
    bool ok;
    std::string text;
  } cases[] = {
      // A FIFO without a writer would block the open or the read for good.
      {fifo, 100, false, "cannot read " + fifo + ": it is a FIFO; give a regular file"},
      {dir_, 100, false, "cannot read " + dir_ + ": it is a directory; give a regular file"},
      {"/dev/zero", 100, false, "cannot read /dev/zero: it is a character device; give a regular file"},
      {big, kMaxPasswordFileBytes, false, big + " holds more than 4 KiB; refused"},
      {big, 4000, false, big + " holds more than 4000 bytes; refused"},
      {dir_ + "/none", 100, false, "cannot read " + dir_ + "/none: No such file or directory"},
      {small, 100, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "stale";
    CliError err;
    EXPECT_EQ(ReadRegularFile(c.path, c.max, &out, &err), c.ok);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(out, c.ok ? "pw\nrest" : "");
  }
  EXPECT_EQ(SizeText(kMaxRecordFileBytes), "16 MiB");
}

// Names that carry every kind of control, through every table, message and error of the
// commands that print what the host holds.
TEST(SanitizedCommandsTest, NothingFromTheHostReachesTheTerminalRaw) {
  HostSetup hostile;
  hostile.name_suffix = " \x1b]0;owned\x07 \xc2\x9b" "31m \xe2\x80\xae \x9b\xff \xc2\x85\r\n";
  const std::vector<std::vector<std::string>> lines = {
      {"status"},
      {"dump", "hosts"},
      {"dump", "vcenters"},
      {"hosts", "resources", "--cloud=lab"},
      {"se", "list"},
      {"se", "deploy", "--cloud=lab"},
      {"events"},
      {"config", "get", "Image", "x"},  // an error whose text comes from the host
      {"se", "delete", "se-one \x1b[31m"},
  };
  for (const auto& args : lines) {
    for (bool json : {false, true}) {
      std::vector<std::string> with = args;
      if (json) with.push_back("--json");
      SCOPED_TRACE(testing::PrintToString(with));
      const Outcome o = RunCli(with, hostile);
      ExpectNoRawControls(o.out);
      ExpectNoRawControls(o.err);
      if (json && o.status == 0 && o.out != "[]\n") {
        google::protobuf::Value v;
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(o.out, &v).ok()) << o.out;
        // The JSON keeps the text exact, escaped.
        EXPECT_NE(o.out.find("\\u001b]0;owned\\u0007"), std::string::npos) << o.out;
      }
    }
  }
  // An error a peer sends (a newline in it) stays on one line.
  HostSetup failing;
  failing.fail_calls = true;
  failing.failure = CliError(kExitFailed, "the host refused the call: bad\nsecond line\x1b[2J");
  const Outcome o = RunCli({"status"}, failing);
  EXPECT_EQ(o.err, "corvel-cli: the host refused the call: bad?second line?[2J\n");
}

}  // namespace
