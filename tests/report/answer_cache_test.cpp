// The kept answers: answers built ahead of a click never push out one shown
// before, and count as any other once found.
#include "report/answer_cache.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vantorial::report {
namespace {

TEST(AnswerCache, SpareAnswersTakeOnlyRoomNoShownAnswerHolds) {
    test::TempDir dir;
    const std::string log = dir / "combined.log";
    std::ofstream(log) << "#Fields: date\n2014-10-01\n";
    AnswerCache cache(log, 3);
    const auto state = cache.logState();
    ASSERT_TRUE(state);
    const auto found = [&](const std::string& key) {
        const std::string* a = cache.find(key);
        return a ? *a : std::string("(none)");
    };

    cache.keep("shown-1", "s1", state);
    cache.keep("shown-2", "s2", state);
    cache.keepSpare("ahead-1", "a1", state);  // the last room
    cache.keepSpare("ahead-2", "a2", state);  // takes the room of ahead-1, not of a shown answer
    EXPECT_FALSE(cache.holds("ahead-1"));
    EXPECT_TRUE(cache.holds("ahead-2"));
    cache.keepSpare("shown-1", "other", state);  // a key kept already stays as it is
    EXPECT_EQ(found("shown-1"), "s1");

    // Found, it is shown like any other: a later spare answer finds no room.
    EXPECT_EQ(found("ahead-2"), "a2");
    cache.keepSpare("ahead-3", "a3", state);
    EXPECT_FALSE(cache.holds("ahead-3"));
    EXPECT_EQ(found("shown-2"), "s2");
    EXPECT_EQ(found("ahead-2"), "a2");

    // A shown answer kept again replaces the earlier one under its key, and the
    // least recently used goes when room runs out.
    cache.keep("shown-2", "s2 again", state);
    cache.keep("shown-3", "s3", state);
    EXPECT_EQ(found("shown-2"), "s2 again");
    EXPECT_FALSE(cache.holds("shown-1"));

    // Built while the log was another: never kept.
    std::ofstream(log, std::ios::app) << "2014-10-02\n";
    cache.keepSpare("ahead-4", "a4", state);
    EXPECT_FALSE(cache.holds("ahead-4"));
    EXPECT_EQ(found("shown-3"), "(none)");
}

}  // namespace
}  // namespace vantorial::report
