/*
 * Checks that a status code becomes its number and phrase, with a placeholder phrase for unknown
 * codes.
 */
#include "fw/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatus, TextsOfKnownAndUnknownCodes) {
  EXPECT_EQ(fw::http_status_text(404), "404 Not Found");
  EXPECT_EQ(fw::http_status_text(302), "302 Found");
  EXPECT_EQ(fw::http_status_text(599), "599 <unknown status code>");
}

}  // namespace
