/*
 * Tests for parsing and rendering PCI addresses with parse_bdf, to_string and the ordering of Bdf.
 * Accepted text round-trips to a lowercase form that always carries the domain. Rejected text
 * gives a parse error that quotes the input as given.
 */
#include "device/bdf.hpp"

#include <gtest/gtest.h>

using namespace smi;

TEST(Bdf, ParsesBothFormsAndRendersLowerCaseWithDomain) {
    struct Case { std::string_view text, rendered; };
    // The four-digit domain is optional and defaults to 0000, and hex digits of either case render
    // in lowercase. For example "5e:00.0" renders as "0000:5e:00.0".
    const Case cases[] = {
        {"0000:5e:00.0", "0000:5e:00.0"},
        {"5e:00.0", "0000:5e:00.0"},
        {"0000:5E:1F.7", "0000:5e:1f.7"},
        {"ABCD:ff:10.3", "abcd:ff:10.3"},
        {"0001:0a:1f.7", "0001:0a:1f.7"},
    };
    for (const auto& c : cases) {
        auto bdf = parse_bdf(c.text);
        ASSERT_TRUE(bdf) << c.text;
        EXPECT_EQ(to_string(*bdf), c.rendered);
    }
    // The aggregate's fields run domain, bus, device, function, matching the rendered text
    // "0001:0a:1f.7".
    EXPECT_EQ(parse_bdf("0001:0a:1f.7"), (Bdf{1, 0x0a, 0x1f, 7}));
    // Values no address parses to still render every digit.
    EXPECT_EQ(to_string(Bdf{0xffff, 0xff, 0xff, 0xab}), "ffff:ff:ff.ab");
    EXPECT_EQ(to_string(Bdf{}), "0000:00:00.0");
}

TEST(Bdf, RejectsAnythingOutsideTheGrammar) {
    // Rejected: a device above 1f (20, 2f), a function above 7 (8, 9), domains with three or five
    // digits, any leading or trailing space or newline, wrong separators, a sign, and non-hex
    // digits.
    const char* rejected[] = {
        "0000:5e:20.0",  "0000:5e:00.8",  "00000:5e:00.0", "0000:5e:00.0\n", " 0000:5e:00.0", "0000:5e:00",
        "",              "xyz",           "000:5e:00.0",   "0000-5e:00.0",   "0000:5e-00.0",  "0000:5e:00:0",
        "0000:g0:00.0",  "5e:00.0 ",      "+000:5e:00.0",  "0000:5e:0a.9",   "0000:5e:2f.0",  "5e:00.0\n",
    };
    for (const char* text : rejected) {
        auto bdf = parse_bdf(text);
        ASSERT_FALSE(bdf) << text;
        EXPECT_EQ(to_string(bdf.error()), "parse error: invalid BDF: '" + std::string(text) + "'");
    }
}

TEST(Bdf, OrdersByDomainBusDeviceFunction) {
    // Each address must compare below the next. The domain outweighs the bus, the bus outweighs
    // the device, and the device outweighs the function, so {0,ff,1f,7} still sorts before
    // {1,0,0,0}.
    const Bdf ordered[] = {{0, 1, 0, 0}, {0, 1, 0, 1}, {0, 2, 0, 0}, {0, 0xff, 0x1f, 7}, {1, 0, 0, 0}};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) EXPECT_LT(ordered[i], ordered[i + 1]);
}
