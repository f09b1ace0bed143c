#include <gtest/gtest.h>

#include "updater_download/update_signature.h"

namespace {
using namespace halvoran::updater_download;

TEST(StrictBase64, RefusesWhatTheStandardFormDoesNot) {
    EXPECT_EQ(decode_strict_base64("aGk="), "hi");
    EXPECT_EQ(decode_strict_base64(""), "");
    EXPECT_FALSE(decode_strict_base64("aGk"));     // padding missing
    EXPECT_FALSE(decode_strict_base64("aGl="));    // trailing bits not zero
    EXPECT_FALSE(decode_strict_base64("aG\nk="));  // a line break
    EXPECT_FALSE(decode_strict_base64("aGk=aGk="));
    EXPECT_FALSE(decode_strict_base64("aG-k"));    // the URL alphabet
}

}  // namespace
