#include "platform/base64.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Base64, DecodesOnlyStrictTextAndSaysWhatIsWrong)
{
    struct Case {
        std::string text;
        std::optional<std::string> bytes; // none: refused with `error`
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"", "", ""},
             {"QUJD", "ABC", ""},
             {"QUI=", "AB", ""},
             {"QQ==", "A", ""},
             {"QU JD", std::nullopt, "invalid character ' ' at offset 2"},
             {"QUJD\n", std::nullopt, "invalid character byte 0x0A at offset 4"},
             {"QUJ-", std::nullopt, "invalid character '-' at offset 3"},
             {"QQ", std::nullopt, "invalid length 2 (not a multiple of 4)"},
             {"QQ=A", std::nullopt, "invalid padding at offset 2"},
             {"Q===", std::nullopt, "invalid padding at offset 1"},
             {"QR==", std::nullopt, "invalid last symbol (bits left over)"},
         }) {
        auto decoded = base64::decode_described(c.text);
        if (c.bytes)
            EXPECT_EQ(decoded.value(), *c.bytes) << c.text;
        else
            EXPECT_EQ(decoded.error(), c.error) << c.text;
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
}
