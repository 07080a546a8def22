// Small parsers of discovery: addresses, unicast endpoints, host labels.
#include <gtest/gtest.h>

#include "discovery/engine.h"
#include "net/udp.h"

using ndirt::discovery::Endpoint;
using ndirt::discovery::HostLabel;

TEST(DiscoveryNames, AddressesAndEndpointsParseStrictly) {
    struct Case {
        const char* text;
        bool ok;
        const char* as_text;  // Endpoint::Text when ok
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1:5353"},
        {"10.0.0.5:5400", true, "10.0.0.5:5400"},
        {"255.255.255.255:65535", true, "255.255.255.255:65535"},
        {"256.0.0.1", false, ""},
        {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},
        {"1.2.3.4:", false, ""},
        {"1.2.3.4:0", false, ""},
        {"1.2.3.4:65536", false, ""},
        {"1.2.3.4:99999999999999999999", false, ""},
        {"1.2.3.4:12a", false, ""},
        {" 1.2.3.4", false, ""},
        {"0001.2.3.4", false, ""},
        {"host.local", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint e;
        ASSERT_EQ(Endpoint::Parse(c.text, &e), c.ok);
        if (c.ok) EXPECT_EQ(e.Text(), c.as_text);
    }
}

TEST(DiscoveryNames, HostLabelKeepsOnlyWhatAHostNameMayHold) {
    struct Case {
        std::string machine;
        std::string label;
    };
    const Case cases[] = {
        {"STUDIO-7", "STUDIO-7"},
        {"My PC (old)", "My-PC--old"},
        {"a.b", "a-b"},
        {"---", "ndi-host"},
        {"", "ndi-host"},
        {std::string(100, 'x'), std::string(63, 'x')},
        {"caf\xc3\xa9", "caf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(HostLabel(c.machine), c.label);
    }
}
