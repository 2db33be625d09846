#pragma once
// The message of the 400 "invalid_request_error" that `f` raises (status,
// type and a null code are checked), or "" when `f` returns.
#include <string>

#include <gtest/gtest.h>

#include "http/error.h"

template <class F>
std::string request_error_of(F&& f) {
  try {
    f();
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.type, "invalid_request_error");
    EXPECT_EQ(e.code, "null");
    return e.message;
  }
  return "";
}
