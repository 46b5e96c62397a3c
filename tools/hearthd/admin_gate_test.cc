/*
 * Runs AdminGate::Check over a table of first frames. Only a HELLO carrying exactly the token is
 * admitted. A call or one-way frame first, a token differing in its last character, its first
 * half, the token with one more character, and an empty payload are each refused.
 */
#include "tools/hearthd/admin_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

kyv::RpcFrame Frame(kyv::RpcFrame::Kind kind, const std::string& payload) {
  kyv::RpcFrame f;
  f.set_kind(kind);
  f.set_call_id(1);
  f.set_service("ConfigService");
  f.set_payload(payload);
  return f;
}

TEST(AdminGateTest, OnlyAHelloWithTheTokenAdmitsAndRefusalsTellWhereTheTokenIsNeverWhatItIs) {
  AdminGate gate(kToken, "/srv/kyv/admin.token");
  const std::string right = kToken;
  const struct {
    const char* name;
    kyv::RpcFrame frame;
    bool admitted;
  } cases[] = {
      {"the token", Frame(kyv::RpcFrame::HELLO, right), true},
      {"a call first", Frame(kyv::RpcFrame::REQUEST, right), false},
      {"a one-way call first", Frame(kyv::RpcFrame::ONE_WAY, right), false},
      {"a wrong token", Frame(kyv::RpcFrame::HELLO, std::string(right).replace(63, 1, "0")), false},
      {"a prefix of it", Frame(kyv::RpcFrame::HELLO, right.substr(0, 32)), false},
      {"the token and more", Frame(kyv::RpcFrame::HELLO, right + "x"), false},
      {"no token", Frame(kyv::RpcFrame::HELLO, ""), false},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = gate.Check(c.frame, "127.0.0.1:4000");
    EXPECT_EQ(refusal.empty(), c.admitted) << refusal;
    if (c.admitted) continue;
    ++refused;
    // Each refusal must name the token file, the flag and the environment variable, and must
    // contain neither the token nor even its first 16 characters.
    EXPECT_NE(refusal.find("/srv/kyv/admin.token"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("--token-file"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("KYV_ADMIN_TOKEN_FILE"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(kToken), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(right.substr(0, 16)), std::string::npos) << refusal;
  }
  // Every refused case must have been counted once and the admitted one not at all.
  EXPECT_EQ(gate.refused(), refused);
}

}  // namespace
