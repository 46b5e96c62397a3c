// The command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vcmgr_sim/options.h"

namespace vcmgr_sim {
namespace {

// One Options object is reused; each successful parse replaces it completely, which is why port is
// back at 5007 after the --generate parse.
TEST(OptionsTest, ValuesAndDefaults) {
  Options o;
  std::string error;
  // Covers the three value forms: "--no_answer" alone means true, "--print_stats=false" is
  // explicit, and "--vcenter_url=" with an empty value still sets set_vcenter_url.
  ASSERT_EQ(ParseOptions({"--inventory", "inv.json", "--port=0", "--no_answer", "--latency_ms=40",
                          "--print_stats=false", "--vcenter_url="},
                         &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.inventory_paths, std::vector<std::string>{"inv.json"});
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.no_answer);
  EXPECT_EQ(o.latency_ms, 40);
  EXPECT_FALSE(o.print_stats);
  EXPECT_TRUE(o.set_vcenter_url);
  EXPECT_EQ(o.notify_port, 5008);
  EXPECT_EQ(o.batch_size, 500);
  EXPECT_FALSE(o.generate);

  // One vCenter datacenter per file, in the order given.
  ASSERT_EQ(ParseOptions({"--inventory=vc1-a.json", "--inventory", "vc1-b.json", "--inventory=vc2.json", "--port=0"},
                         &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.inventory_paths, (std::vector<std::string>{"vc1-a.json", "vc1-b.json", "vc2.json"}));

  ASSERT_EQ(ParseOptions({"--generate=hosts=7,vms=3"}, &o, &error), ParseResult::kRun) << error;
  EXPECT_TRUE(o.generate);
  EXPECT_EQ(o.generate_sizes.hosts, 7);
  EXPECT_EQ(o.port, 5007);
  // Help wins even after a valid flag, before the inventory-or-generate check.
  EXPECT_EQ(ParseOptions({"--port=1", "--help"}, &o, &error), ParseResult::kHelp);

  // "--generate=" with no sizes is the shortest accepted run, and serves as the base of most other
  // cases.
  ASSERT_EQ(ParseOptions({"--generate=", "--fault=RESYNC_ERROR:1", "--fault=CREATE_SE:2:SEVM_CREATE_FAILURE"},
                         &o, &error),
            ParseResult::kRun)
      << error;
  ASSERT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.faults[0].api(), RESYNC_ERROR);
  EXPECT_EQ(o.faults[0].count(), 1);
  EXPECT_EQ(o.faults[1].api(), CREATE_SE);
  EXPECT_EQ(o.faults[1].status(), SEVM_CREATE_FAILURE);
}

// Only the start of each message is compared, so wording after the given text may vary.
TEST(OptionsTest, ErrorsNameTheFlag) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{}, "give --inventory=PATH or --generate=SIZES"},
      {{"--inventory=a", "--generate=hosts=1"}, "give --inventory or --generate, not both"},
      {{"--generate=", "--colour=red"}, "unknown flag --colour"},
      {{"--generate=", "--port=70000"}, "--port needs a whole number from 0 to 65535, not '70000'"},
      {{"--generate=", "--port=12ab"}, "--port needs a whole number"},
      {{"--generate=", "--batch_size=0"}, "--batch_size needs a whole number from 1"},
      {{"--generate=", "--no_answer=maybe"}, "--no_answer takes true or false, not 'maybe'"},
      {{"--generate=", "--notify_port"}, "--notify_port needs a value"},
      {{"--generate=", "stray"}, "unexpected argument 'stray'"},
      {{"--inventory="}, "--inventory needs a value"},
      {{"--inventory=a", "--inventory=b", "--vcenter_url=vc"}, "--vcenter_url needs a single --inventory"},
      {{"--inventory=a", "--inventory=b", "--vcenter_user=u"}, "--vcenter_user needs a single --inventory"},
      {{"--inventory=a", "--inventory=b", "--vcenter_password=p"}, "--vcenter_password needs a single --inventory"},
      {{"--inventory=a", "--inventory=b", "--dump_inventory=x"}, "--dump_inventory needs a single --inventory"},
      {{"--inventory=a", "--inventory=b", "--generate="}, "give --inventory or --generate, not both"},
      {{"--generate=vms=x"}, "--generate: vms needs a whole number"},
      {{"--generate=", "--fault=NO_SUCH:1"}, "--fault needs API:COUNT[:STATUS]"},
      {{"--generate=", "--fault=RESYNC_ERROR"}, "--fault needs API:COUNT[:STATUS]"},
      {{"--generate=", "--fault=CREATE_SE:1:BOGUS"}, "--fault has an unknown status 'BOGUS'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Options o;
    std::string error;
    EXPECT_EQ(ParseOptions(c.args, &o, &error), ParseResult::kError);
    EXPECT_EQ(error.compare(0, std::string(c.want).size(), c.want), 0) << error;
  }
}

}  // namespace
}  // namespace vcmgr_sim
