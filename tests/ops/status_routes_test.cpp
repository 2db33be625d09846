// GET /v1/models and /health.
#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "ops/routes_status.h"

namespace {

http::Response get(http::Handler h) {
  http::Request req;
  http::Response res;
  h(req, &res, nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.empty());
  return res;
}

TEST(StatusRoutes, Models) {
  EXPECT_EQ(get(handle_models).body,
            R"({"object":"list","data":[{"id":"corvel-chat","object":"model","owned_by":"local","created":0}]})");
  std::string saved = model_name;
  model_name = "local-7b";
  EXPECT_EQ(get(handle_models).body,
            R"({"object":"list","data":[{"id":"local-7b","object":"model","owned_by":"local","created":0}]})");
  model_name = saved;
}

}  // namespace
