#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// EXPECT_THROW_MESSAGE(statement, Error, message): the statement throws Error, or a type derived
// from it, whose what() is exactly `message`. A failure's text is what the operator reads, so the
// tests say which failure they expect.
#define EXPECT_THROW_MESSAGE(statement, Error, message) \
  EXPECT_TRUE(::kovra::testing::ThrowsWithMessage<Error>([&] { statement; }, message))

namespace kovra::testing {

template <typename Error, typename Statement>
::testing::AssertionResult ThrowsWithMessage(Statement&& statement, std::string_view message) {
  try {
    statement();
  } catch (const Error& error) {
    if (error.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw \"" << error.what() << "\"\n  expected \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "threw nothing; expected \"" << message << "\"";
}

}  // namespace kovra::testing
