#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

// EXPECT_THROW_MESSAGE(statement, Error, message): the statement throws Error, or a type derived
// from it, whose what() is exactly `message`. A failure's text is what the operator reads, so the
// tests say which failure they expect.
#define EXPECT_THROW_MESSAGE(statement, Error, message) \
  EXPECT_TRUE(::kovra::testing::ThrowsWithMessage<Error>([&] { statement; }, message))

// EXPECT_THROW_MATCHING(statement, Error, pattern): as above, with what() matching the regular
// expression `pattern` whole, for messages that carry offsets or paths the test does not fix.
#define EXPECT_THROW_MATCHING(statement, Error, pattern) \
  EXPECT_TRUE(::kovra::testing::ThrowsMatching<Error>([&] { statement; }, pattern))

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

// `text` as a regular expression that matches just it.
inline std::string RegexQuoted(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

template <typename Error, typename Statement>
::testing::AssertionResult ThrowsMatching(Statement&& statement, const std::string& pattern) {
  try {
    statement();
  } catch (const Error& error) {
    if (std::regex_match(error.what(), std::regex(pattern))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw \"" << error.what() << "\"\n  expected to match \"" << pattern << "\"";
  }
  return ::testing::AssertionFailure() << "threw nothing; expected to match \"" << pattern << "\"";
}

}  // namespace kovra::testing
