/*
 * Checks that wrapping an error puts the new text first.
 */
#include "base/error.h"
#include <gtest/gtest.h>
TEST(Error, Wrap) { auto e = travik::base::Error::wrap("a", travik::base::Error("b")); EXPECT_EQ(e.text(), "a: b"); }
