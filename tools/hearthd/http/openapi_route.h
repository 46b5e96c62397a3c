// The API's own OpenAPI document (openapi.json beside this file), embedded in the binary at
// build time and served at GET /api/v1/openapi.json.
#pragma once

#include <string_view>

#include "tools/hearthd/http/router.h"

namespace kyv::http {

// The document's text, as kept in the tree.
std::string_view OpenApiDocument();

// Adds GET /api/v1/openapi.json to `router`.
void RegisterOpenApiRoute(Router* router);

}  // namespace kyv::http
