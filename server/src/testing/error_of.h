#pragma once
// For tests: the message of the exception a call throws.
#include <gtest/gtest.h>

#include <exception>
#include <source_location>
#include <string>

namespace test_support {

// Runs `fn` and returns what() of the E it throws. When it throws nothing, the test fails
// at the caller's line and the answer is "". Exceptions of other types go on to the test,
// which fails with them.
template <typename E = std::exception, typename Fn>
std::string error_of(Fn&& fn, std::source_location where = std::source_location::current()) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no exception was thrown";
  return "";
}

}  // namespace test_support
