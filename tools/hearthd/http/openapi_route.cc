/*
 * Serves the OpenAPI document that the build embeds as a character array with its size. It is sent
 * as a JSON response on one router path.
 */
#include "tools/hearthd/http/openapi_route.h"

#include <cstddef>
#include <string>
#include <utility>

namespace kyv::http {

// Generated from openapi.json at build time (embed_file.cmake).
extern const char kOpenApiJson[];
extern const size_t kOpenApiJson_size;

namespace bhttp = boost::beast::http;

// The length comes from kOpenApiJson_size rather than from a terminating null.
std::string_view OpenApiDocument() { return std::string_view(kOpenApiJson, kOpenApiJson_size); }

void RegisterOpenApiRoute(Router* router) {
  router->Add(bhttp::verb::get, "/api/v1/openapi.json", [](const ExchangePtr& ex) {
    // 11 is Beast's way of writing HTTP/1.1.
    Response rsp(bhttp::status::ok, 11);
    rsp.set(bhttp::field::content_type, "application/json");
    rsp.body() = std::string(OpenApiDocument());
    ex->Respond(std::move(rsp));
  });
}

}  // namespace kyv::http
