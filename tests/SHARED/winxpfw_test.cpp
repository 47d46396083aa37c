// The firewall entry on a system without a firewall program list: both
// calls succeed and each says why nothing was listed.
#include <gtest/gtest.h>

#include "SHARED/winxpfw.h"
#include "platform/firewall.h"
#include "tests/support/log_capture.h"

TEST(FirewallTest, WithoutTheServiceBothCallsSucceedAndLogTheReason) {
    LogCapture log;
    EXPECT_EQ(1, Firewall_AddProgram("Drover"));
    EXPECT_EQ(1, Firewall_RemoveProgram());
    EXPECT_EQ(2, log.count("Failed to get firewall manager (1:00000001)\n"));
    EXPECT_EQ(2, log.count("(no firewall service)"));
    EXPECT_FALSE(log.has("Unable to add app"));
}

TEST(FirewallTest, AnUnopenedProfileListsNothingAndRefusesChanges) {
    Firewall firewall;
    LogCapture log;
    ASSERT_EQ(0, Firewall_Open(&firewall));
    EXPECT_EQ(0, Firewall_IsListed(&firewall, "/usr/bin/drover"));
    EXPECT_EQ(0, Firewall_Add(&firewall, "/usr/bin/drover", "Drover"));
    EXPECT_EQ(0, Firewall_Remove(&firewall, "/usr/bin/drover"));
    EXPECT_TRUE(log.has("Application is not in the system (/usr/bin/drover)\n"));
}
