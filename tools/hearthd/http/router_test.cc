/*
 * Checks the router with table-driven cases. Find runs on a fixed set of templates. Dispatch runs
 * on an Exchange whose responder captures the answer. ParseQuery runs on good and bad query
 * strings.
 */
#include "tools/hearthd/http/router.h"

#include <gtest/gtest.h>

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;
using Kind = Router::Match::Kind;

// Two methods share each of the first two templates, so the tests can check the merged Allow lists
// built from them.
Router Routes() {
  Router r;
  const Handler none = [](const ExchangePtr&) {};
  r.Add(bhttp::verb::get, "/api/v1/clouds", none);
  r.Add(bhttp::verb::post, "/api/v1/clouds", none);
  r.Add(bhttp::verb::get, "/api/v1/clouds/{cloud}", none);
  r.Add(bhttp::verb::delete_, "/api/v1/clouds/{cloud}", none);
  r.Add(bhttp::verb::post, "/api/v1/clouds/{cloud}/rediscover", none);
  r.Add(bhttp::verb::get, "/healthz", none);
  return r;
}

TEST(RouterTest, MatchesTemplatesAndDecodesParameters) {
  const Router r = Routes();
  struct Case {
    bhttp::verb method;
    std::string path;
    Kind kind;
    std::string route;
    std::string cloud;  // the decoded parameter
  };
  // In paths '+' is not a space: "%2b" decodes to '+' and "%20" to a space, unlike ParseQuery.
  // HEAD finds the GET route.
  const Case cases[] = {
      {bhttp::verb::get, "/api/v1/clouds", Kind::kFound, "/api/v1/clouds", ""},
      {bhttp::verb::post, "/api/v1/clouds", Kind::kFound, "/api/v1/clouds", ""},
      {bhttp::verb::get, "/api/v1/clouds/lab", Kind::kFound, "/api/v1/clouds/{cloud}", "lab"},
      {bhttp::verb::get, "/api/v1/clouds/my%20lab%2b", Kind::kFound, "/api/v1/clouds/{cloud}",
       "my lab+"},
      {bhttp::verb::head, "/api/v1/clouds/x", Kind::kFound, "/api/v1/clouds/{cloud}", "x"},
      {bhttp::verb::post, "/api/v1/clouds/lab/rediscover", Kind::kFound,
       "/api/v1/clouds/{cloud}/rediscover", "lab"},
      // A parameter is one non-empty segment; literals match exactly.
      {bhttp::verb::get, "/api/v1/clouds/", Kind::kNotFound, "", ""},
      {bhttp::verb::get, "/api/v1/clouds/a/b", Kind::kNotFound, "", ""},
      {bhttp::verb::get, "/api/v1/Clouds", Kind::kNotFound, "", ""},
      {bhttp::verb::get, "/api/v1/clouds/lab/", Kind::kNotFound, "", ""},
      {bhttp::verb::get, "/", Kind::kNotFound, "", ""},
      {bhttp::verb::get, "", Kind::kNotFound, "", ""},
      // The path exists, the method does not.
      {bhttp::verb::put, "/api/v1/clouds/lab", Kind::kMethodNotAllowed, "/api/v1/clouds/{cloud}",
       ""},
      {bhttp::verb::delete_, "/healthz", Kind::kMethodNotAllowed, "/healthz", ""},
      // Encodings that would smuggle a separator or end the text early, or are not encodings.
      {bhttp::verb::get, "/api/v1/clouds/a%2Fb", Kind::kBadPath, "", ""},
      {bhttp::verb::get, "/api/v1/clouds/a%00", Kind::kBadPath, "", ""},
      {bhttp::verb::get, "/api/v1/clouds/a%2", Kind::kBadPath, "", ""},
      {bhttp::verb::get, "/api/v1/clouds/%zz", Kind::kBadPath, "", ""},
  };
  // Every case checks kind and route. The handler and the decoded "cloud" parameter are checked
  // only on kFound, where a missing parameter counts as "".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.path);
    const Router::Match m = r.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.route, c.route);
    if (c.kind == Kind::kFound) {
      EXPECT_NE(m.handler, nullptr);
      EXPECT_EQ(m.params.count("cloud") ? m.params.at("cloud") : "", c.cloud);
    }
  }
}

TEST(RouterTest, MethodNotAllowedListsTheRoutesMethods) {
  const Router r = Routes();
  // The verbs come in the map's order, not the order they were added, which is why DELETE precedes
  // GET for the {cloud} template.
  EXPECT_EQ(r.Find(bhttp::verb::patch, "/api/v1/clouds").allow, "GET, HEAD, POST");
  EXPECT_EQ(r.Find(bhttp::verb::post, "/api/v1/clouds/x").allow, "DELETE, GET, HEAD");
}

TEST(RouterTest, DispatchAnswersWhatNoRouteServes) {
  Router r;
  int ran = 0;
  r.Add(bhttp::verb::get, "/a/{x}", [&ran](const ExchangePtr& ex) {
    ++ran;
    EXPECT_EQ(ex->param("x"), "1 2");
    ex->Respond(Response(bhttp::status::ok, 11));
  });
  struct Case {
    bhttp::verb method;
    std::string target;
    int status;
    std::string allow;
  };
  // The first target's query is expected to stay out of the path match, so the handler sees x as
  // "1 2". The last target's "%2F" would place a '/' inside the parameter, so it answers 400.
  const Case cases[] = {
      {bhttp::verb::get, "/a/1%202?q=1", 200, ""},
      {bhttp::verb::get, "/b", 404, ""},
      {bhttp::verb::post, "/a/1", 405, "GET, HEAD"},
      {bhttp::verb::get, "/a/%2F", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req(c.method, c.target, 11);
    Response got;
    // The responder stores the answer in got, so each case can read the status and the Allow
    // header straight after Dispatch returns.
    auto ex = std::make_shared<Exchange>(req, [&got](Response rsp) { got = std::move(rsp); });
    r.Dispatch(ex);
    EXPECT_EQ(got.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(std::string(got[bhttp::field::allow]), c.allow);
    // Every refusal goes through the problem responses, so all of them share the problem+json
    // content type.
    if (c.status != 200) {
      EXPECT_EQ(std::string(got[bhttp::field::content_type]), "application/problem+json");
    }
  }
  // Only the first case reaches the handler.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kyv::http

namespace kyv::http {
namespace {

TEST(RouterTest, QueriesAreDecodedAndCheckedAgainstWhatTheRouteTakes) {
  std::map<std::string, std::string> q;
  std::string error;
  // Covers an encoded name matching "abc", '+' read as a space, a name without '=', and a two-byte
  // UTF-8 value.
  ASSERT_TRUE(ParseQuery("/x?a=1&b=two+words&c&a%62c=%C3%A9", {"a", "b", "c", "abc"}, &q, &error))
      << error;
  EXPECT_EQ(q, (std::map<std::string, std::string>{
                   {"a", "1"}, {"b", "two words"}, {"c", ""}, {"abc", "\xC3\xA9"}}));
  // A target without '?' succeeds and clears whatever the previous call left in q.
  ASSERT_TRUE(ParseQuery("/x", {}, &q, &error));
  EXPECT_TRUE(q.empty());
  const struct {
    const char* target;
    const char* says;
  } bad[] = {{"/x?a=%zz", "malformed"},      {"/x?a=%FF", "not UTF-8"},
             {"/x?a=\xff", "not UTF-8"},    {"/x?%C3=1", "not UTF-8"},
             {"/x?a=1&a=2", "given twice"},  {"/x?d=1", "unknown query parameter 'd'"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target);
    // Only "a" is known here, so 'd' fails as unknown. "%FF" decodes to a byte that is not UTF-8,
    // and "%C3" alone starts a sequence with nothing after it.
    EXPECT_FALSE(ParseQuery(b.target, {"a"}, &q, &error));
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kyv::http
