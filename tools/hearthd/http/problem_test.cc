/*
 * Checks the members of problem documents, the headers ProblemResponse sets for each status, and
 * the StatusForSyserr mapping.
 */
#include "tools/hearthd/http/problem.h"

#include <gtest/gtest.h>

#include "tools/hearthd/http/json.h"

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;

TEST(ProblemTest, DocumentCarriesTheStandardMembersAndExtensions) {
  Problem p;
  p.status = 422;
  p.detail = "Cloud cloud-lab is stored, but the vCenter login failed";
  p.syserr = "SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS";
  p.corvel_status = "CORVEL_BAD_CREDENTIALS";
  p.connector_text = "Cannot complete login";
  Json::Value doc;
  std::string error;
  ASSERT_TRUE(ParseJsonObject(ProblemJson(p, "/api/v1/clouds"), &doc, &error)) << error;
  EXPECT_EQ(doc["type"].asString(), "about:blank");
  // The title comes from ReasonPhrase for the status, not from any field of the Problem.
  EXPECT_EQ(doc["title"].asString(), "Unprocessable Entity");
  EXPECT_EQ(doc["status"].asInt(), 422);
  EXPECT_EQ(doc["detail"].asString(), p.detail);
  EXPECT_EQ(doc["instance"].asString(), "/api/v1/clouds");
  EXPECT_EQ(doc["syserr"].asString(), p.syserr);
  EXPECT_EQ(doc["corvel_status"].asString(), p.corvel_status);
  EXPECT_EQ(doc["connector_text"].asString(), p.connector_text);

  // Empty extensions are left out; text is escaped, never raw.
  Problem plain;
  plain.status = 404;
  // A quote and a newline must survive a parse round trip, which shows that ProblemJson escapes
  // them.
  plain.detail = "no cloud named '\"x\n'";
  // An empty path leaves "instance" out, and unset extensions are omitted as well.
  ASSERT_TRUE(ParseJsonObject(ProblemJson(plain, ""), &doc, &error)) << error;
  EXPECT_EQ(doc["detail"].asString(), plain.detail);
  EXPECT_FALSE(doc.isMember("syserr"));
  EXPECT_FALSE(doc.isMember("instance"));
}

TEST(ProblemTest, ResponseHeadersFollowTheStatus) {
  struct Case {
    int status;
    bool www_authenticate;
    bool keep_alive;
  };
  // Only 401 adds WWW-Authenticate, and only 413 and 431 here close the connection. 400 is not
  // listed, because its keep-alive depends on whether RespondProblem or ProblemResponse built the
  // response.
  for (const Case& c : {Case{401, true, true}, Case{403, false, true}, Case{404, false, true},
                        Case{413, false, false}, Case{431, false, false}}) {
    SCOPED_TRACE(c.status);
    Problem p;
    p.status = c.status;
    Response rsp = ProblemResponse(p, "/x");
    // result_int returns an unsigned value, hence the cast.
    EXPECT_EQ(rsp.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(std::string(rsp[bhttp::field::content_type]), "application/problem+json");
    EXPECT_EQ(rsp.find(bhttp::field::www_authenticate) != rsp.end(), c.www_authenticate);
    EXPECT_EQ(rsp.keep_alive(), c.keep_alive);
  }
}

TEST(ProblemTest, HostStatusesMapToHttpStatuses) {
  // SYSERR_FAILURE exercises the default branch, so any unlisted status is expected to give 500.
  const std::pair<Syserr, int> cases[] = {
      {SYSERR_INVALID_ARG, 400},          {SYSERR_DB_OBJ_NOT_FOUND, 404},
      {SYSERR_RPC_TIMED_OUT, 504},        {SYSERR_RPC_NO_SUBSCRIBER, 503},
      {SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS, 422}, {SYSERR_FAILURE, 500},
  };
  for (const auto& [syserr, status] : cases) {
    // Syserr_Name labels failures with the enum's name rather than its number.
    SCOPED_TRACE(Syserr_Name(syserr));
    EXPECT_EQ(StatusForSyserr(syserr), status);
  }
}

}  // namespace
}  // namespace kyv::http
