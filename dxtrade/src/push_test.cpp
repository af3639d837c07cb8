// What the push reader tells the order operations: the platform's account, and the orders whose
// outcome was unknown, announced once when the platform pushes them, whichever came first.
#include "push.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevalto::dxtrade {
namespace {

events::Orders orders_with(const std::string& request_id, const std::string& status) {
    Order order;
    order.orderId = "77";
    order.clientOrderId = request_id;
    order.status = status;
    return events::Orders{"DEMO1001", {order}};
}

// Each step is a request going out, ending (known or unknown), or the platform's push of it.
TEST(SessionWatch, AnOrderOfUnknownOutcomeIsAnnouncedOnceWhenPushed) {
    enum class Step { Sending, SentKnown, SentUnknown, Pushed };
    struct Row {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> notices;
    };
    const std::string arrived = "Order 77 whose outcome was unknown reached the platform: FILLED";
    const std::vector<Row> rows = {
        {"pushed after the outcome turned unknown",
         {Step::Sending, Step::SentUnknown, Step::Pushed, Step::Pushed},
         {arrived}},
        {"pushed while the request was out",
         {Step::Sending, Step::Pushed, Step::SentUnknown},
         {arrived}},
        {"answered: nothing to announce", {Step::Sending, Step::Pushed, Step::SentKnown}, {}},
        {"never pushed", {Step::Sending, Step::SentUnknown}, {}},
        {"a push of a request never sent", {Step::Pushed}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionWatch watch;
        std::vector<std::string> notices;
        for (const Step step : row.steps) {
            switch (step) {
                case Step::Sending:
                    watch.sending("gwt-uid-1-a");
                    break;
                case Step::SentKnown:
                    watch.sent("gwt-uid-1-a", false);
                    break;
                case Step::SentUnknown:
                    watch.sent("gwt-uid-1-a", true);
                    break;
                case Step::Pushed:
                    watch.observe(orders_with("gwt-uid-1-a", "FILLED"));
                    break;
            }
            while (auto notice = watch.take_notice()) notices.push_back(*notice);
        }
        EXPECT_EQ(notices, row.notices);
    }
}

// The platform's account follows ACCOUNTS and ACCOUNT_SWITCHED, with the paper flag the
// accounts list gave it; an account the list never named has none.
TEST(SessionWatch, FollowsThePlatformsAccount) {
    SessionWatch watch;
    EXPECT_FALSE(watch.platform_account());
    const std::vector<AccountEntry> accounts = {{"DEMO1001", {}, {}, {}, {}, true},
                                                {"LIVE2001", {}, {}, {}, {}, false}};
    watch.observe(events::Accounts{accounts, accounts[0]});
    ASSERT_TRUE(watch.platform_account());
    EXPECT_EQ(watch.platform_account()->id, "DEMO1001");
    EXPECT_EQ(watch.platform_account()->paper, true);
    watch.observe(events::AccountSwitched{"LIVE2001"});
    EXPECT_EQ(watch.platform_account()->id, "LIVE2001");
    EXPECT_EQ(watch.platform_account()->paper, false);
    watch.switched("OTHER9");
    EXPECT_EQ(watch.platform_account()->id, "OTHER9");
    EXPECT_EQ(watch.platform_account()->paper, std::nullopt);
}

}  // namespace
}  // namespace brevalto::dxtrade
