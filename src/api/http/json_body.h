#pragma once
// The body of a request that takes JSON, read once for every route.
#include <nlohmann/json.hpp>

#include "http/types.h"

namespace http {

// The body as a JSON object; an empty body gives {}. Refuses with a 400
// (bad_request) anything that does not parse within the reader's limits
// ("1: JSON decode error") and any other top-level value ("request body must
// be a JSON object").
nlohmann::ordered_json parse_json_body(const Request& req);

}  // namespace http
