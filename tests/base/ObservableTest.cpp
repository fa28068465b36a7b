#include <gtest/gtest.h>

#include <vector>

#include "base/Observable.h"

namespace kavro::test {
namespace {

TEST(ObservableTest, NotifiesEveryAssignmentIncludingEqualValues) {
    Observable<int> value(1);
    std::vector<int> seen;
    Subscription subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
    value.set(2);
    value.set(2);
    EXPECT_EQ(seen, (std::vector<int>{2, 2}));
    EXPECT_EQ(value.get(), 2);
}

TEST(ObservableTest, SubscriptionEndsWhenDestroyedCancelledOrMovedOver) {
    Signal<int> signal;
    int a = 0, b = 0;
    {
        Subscription first = signal.subscribe([&](int v) { a += v; });
        signal.emit(1);
        Subscription second = signal.subscribe([&](int v) { b += v; });
        second = std::move(first);  // drops second's handler, keeps first's
        signal.emit(10);
        EXPECT_EQ(signal.subscriberCount(), 1u);
    }
    signal.emit(100);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(signal.subscriberCount(), 0u);
}

TEST(ObservableTest, HandlersMayUnsubscribeThemselvesAndOthersDuringEmit) {
    Signal<> signal;
    std::vector<std::string> calls;
    Subscription second;
    Subscription first = signal.subscribe([&] {
        calls.push_back("first");
        second.cancel();
        first.cancel();
    });
    second = signal.subscribe([&] { calls.push_back("second"); });
    signal.emit();
    signal.emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
}

TEST(ObservableTest, SubscriptionOutlivingItsSignalIsHarmless) {
    Subscription subscription;
    {
        Signal<int> signal;
        subscription = signal.subscribe([](int) {});
    }
    subscription.cancel();
    SUCCEED();
}

}  // namespace
}  // namespace kavro::test
