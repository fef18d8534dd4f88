// Ownership of the opened handles, with the card access layer bound to the
// kit's fake platform, which records every open and every close.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "api/card_discovery.h"
#include "platform/win32.h"
#include "tests/support/fake_win32.h"

namespace {

TEST(CardHandle, OneHandlePerOpenedInterfaceClosedOnceByItsLastOwner) {
    fake_win32::Devices& devices = fake_win32::Discovery();
    const std::vector<std::string>& openedPaths = devices.openedPaths;
    const std::vector<HANDLE>& closedHandles = devices.closedHandles;
    const int& setsReleased = devices.setsReleased;
    devices.interfacePaths = {"refuse0", "card1", std::string(244, 'x'), "card3"};
    CardList list;
    DiscoverCards(list);

    // A path that does not fit with its suffix is never opened, not even cut.
    const std::vector<std::string> expectedOpens = {
        "refuse0\\HALVERON\\550API", "card1\\HALVERON\\550API", "card3\\HALVERON\\550API"};
    EXPECT_EQ(openedPaths, expectedOpens);
    EXPECT_EQ(setsReleased, 1);
    ASSERT_EQ(list.size(), 2u);
    const HANDLE first = *list[0];
    const HANDLE second = *list[1];
    EXPECT_NE(first, second);

    CardHandle copy = list[1];
    EXPECT_EQ(copy.get(), list[1].get());  // the same cell, not a second handle
    list.clear();
    EXPECT_EQ(closedHandles, std::vector<HANDLE>{first});  // the copy keeps its handle open
    copy.reset();
    EXPECT_EQ(closedHandles, (std::vector<HANDLE>{first, second}));
}

}  // namespace
