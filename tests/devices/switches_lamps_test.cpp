// Bouncing buttons and card-detect switch; the lamp history and its settled
// view.
#include <gtest/gtest.h>

#include <map>

#include "devices/lamps.h"
#include "devices/switches.h"

using sim::Ticks;
using sim::ms_to_ticks;

namespace {

// Checks the switch model by the levels it drives onto pins, and the lamp model by the levels fed
// to it. FakePins logs each drive with its time, repeats included, and changes() reduces a log to
// real edges so that bounces can be counted. The lamp test works the other way round: it plays a
// timed series of levels into on_pin() and compares the raw history with the settled view. All
// times come from a simulated clock that the tests advance themselves.
struct FakePins : sim::PinInput {
    explicit FakePins(sim::Clock &c) : clock(c) {}
    void drive_input(int pin, bool level) override { log[pin].push_back({clock.now(), level}); }
    sim::Clock &clock;
    std::map<int, std::vector<std::pair<Ticks, bool>>> log;
};

// Level changes only.
std::vector<std::pair<Ticks, bool>> changes(const std::vector<std::pair<Ticks, bool>> &drives, bool start = true)
{
    // start is the level before the first drive, then the last one kept: from high, the drives
    // high, low, low, high leave low, high.
    std::vector<std::pair<Ticks, bool>> out;
    for (auto d : drives)
        if (d.second != start) {
            out.push_back(d);
            start = d.second;
        }
    return out;
}

struct ButtonCase {
    int button, pin;
};
class Buttons : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(Buttons, BounceOnPressAndReleaseThenSettle)
{
    sim::Clock clock;
    FakePins pins(clock);
    sim::Switches sw(clock, pins);
    Ticks at = ms_to_ticks(100), hold = ms_to_ticks(150);
    sw.press(GetParam().button, at, hold);
    clock.advance_to(ms_to_ticks(400));

    auto ch = changes(pins.log[GetParam().pin]);
    std::vector<std::pair<Ticks, bool>> press, release;
    // The first release edge falls exactly on at + hold, so the strict comparison puts it with the
    // release.
    for (auto c : ch) (c.first < at + hold ? press : release).push_back(c);
    for (const auto *edge : {&press, &release}) {
        EXPECT_GE(edge->size(), 5u);
        EXPECT_LE(edge->size(), 8u);
        // Edges alternate, so an odd number of them ends on the opposite level. With the bounds
        // above, that allows 5 or 7.
        EXPECT_EQ(edge->size() % 2, 1u) << "ends at the new level";
        EXPECT_LE(edge->back().first - edge->front().first, ms_to_ticks(5));
        // One tick of slack for rounding.
        EXPECT_GE(edge->back().first - edge->front().first, ms_to_ticks(3) - 1);
    }
    EXPECT_EQ(press.front(), std::make_pair(at, false));
    EXPECT_FALSE(press.back().second);
    EXPECT_EQ(release.front(), std::make_pair(at + hold, true));
    EXPECT_TRUE(release.back().second);
    // Compares all drives, not just the changes, with the model's own record.
    EXPECT_EQ(sw.drives(GetParam().pin).size(), pins.log[GetParam().pin].size());
}

// The pins do not follow the order of the buttons.
INSTANTIATE_TEST_SUITE_P(Switches, Buttons, ::testing::Values(ButtonCase{1, 31}, ButtonCase{2, 29}, ButtonCase{3, 30}),
                         [](const auto &i) { return "Button" + std::to_string(i.param.button); });

TEST(Switches, SameSeedSameBounceCleanWhenAsked)
{
    sim::Clock clock;
    FakePins a(clock), b(clock), c(clock);
    sim::Switches sa(clock, a), sb(clock, b), sc(clock, c);
    sc.set_bounce(sim::Switches::kClean);
    for (auto *s : {&sa, &sb, &sc}) s->press(1, ms_to_ticks(10));
    clock.advance_to(ms_to_ticks(300));
    // Whole logs are compared, so times and repeated drives must match too.
    EXPECT_EQ(a.log[31], b.log[31]);
    // Without bounce just the press and the release remain, and both must fall within the 300 ms
    // run.
    EXPECT_EQ(changes(c.log[31]).size(), 2u);
}

TEST(Switches, CardDetectIsLowWhileInsertedAndBouncesALittle)
{
    sim::Clock clock;
    FakePins pins(clock);
    sim::Switches sw(clock, pins);
    sw.set_card(true, 0);
    ASSERT_EQ(pins.log[28].size(), 1u) << "at once, without bounce";
    EXPECT_FALSE(pins.log[28][0].second);
    sw.set_card(false, ms_to_ticks(50));
    clock.advance_to(ms_to_ticks(100));
    // The pin is low with the card in, so counting starts from low: high, low, high makes the
    // three changes.
    auto ch = changes(pins.log[28], false);
    EXPECT_EQ(ch.size(), 3u);
    EXPECT_TRUE(ch.back().second);
    EXPECT_LE(ch.back().first - ch.front().first, ms_to_ticks(1) + 1);
}

TEST(Lamps, HistoryLevelsAndSettledView)
{
    sim::Clock clock;
    sim::Lamps lamps(clock);
    auto drive = [&](int pin, bool level, double ms) {
        // The clock moves first so that on_pin() gets the time of the change; calls must therefore
        // come in rising time order.
        clock.advance_to(ms_to_ticks(ms));
        lamps.on_pin(pin, level, clock.now());
    };
    drive(17, true, 1);
    drive(17, true, 2);  // same level: no change
    drive(17, false, 3);
    EXPECT_EQ(lamps.history(17).size(), 2u);
    // A change already counts at its own instant, and before the first one the lamp reads low.
    EXPECT_TRUE(lamps.level_at(17, ms_to_ticks(1)));
    EXPECT_TRUE(lamps.level_at(17, ms_to_ticks(2.9)));
    EXPECT_FALSE(lamps.level_at(17, ms_to_ticks(0.5)));
    EXPECT_FALSE(lamps.level(17));
    EXPECT_FALSE(lamps.level(18));

    // P0.16: on at 10 ms; a console character (short highs and lows) while
    // it is off; off at 40 ms.
    drive(16, true, 10);
    drive(16, false, 40);
    // Even steps are low and odd ones high, so the first repeats the level set at 40 ms and the
    // last, at about 50.78 ms, leaves the pin high.
    for (int i = 0; i < 10; ++i) drive(16, i % 2 == 1, 50 + 0.0868 * i);
    // Already high, so no change; the longest high of the burst lasts about 0.42 ms, until 51.2
    // ms.
    drive(16, true, 50.9);
    drive(16, false, 51.2);
    clock.advance_to(ms_to_ticks(100));
    auto s = lamps.settled(16);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (sim::Lamps::Change{ms_to_ticks(10), true}));
    EXPECT_EQ(s[1], (sim::Lamps::Change{ms_to_ticks(40), false}));
    EXPECT_TRUE(lamps.settled_at(16, ms_to_ticks(20)));
    // The raw level is high at 50.5 ms, between the steps at 50.434 and 50.521 ms, but the settled
    // view stays low.
    EXPECT_FALSE(lamps.settled_at(16, ms_to_ticks(50.5)));
    // The raw history keeps the burst: 2 changes before it, 9 within it and the final low make 12.
    EXPECT_GT(lamps.history(16).size(), 8u);
}

}  // namespace
