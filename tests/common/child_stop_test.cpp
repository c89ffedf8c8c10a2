/*
 * Checks how stop requests travel from a parent token to its children, and how a table finds a
 * running session's stop source by id. A ChildStopSource passes its parent's stop on to its own
 * source but not back, for as long as the child lives. SessionStopTable::add() returns a
 * Registration that owns the entry: releasing or destroying it removes that entry and no newer one
 * under the same id.
 */
#include "common/child_stop.h"
#include "common/session_stops.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>

namespace scribolant {
namespace {

TEST(ChildStopSource, StopsWithItsParentButNotTheOtherWayRound)
{
    std::stop_source run;
    ChildStopSource whisper(run.get_token());
    ChildStopSource diarization(run.get_token());

    EXPECT_TRUE(whisper.request_stop());
    EXPECT_TRUE(whisper.token().stop_requested());
    EXPECT_FALSE(run.stop_requested());
    EXPECT_FALSE(diarization.stop_requested());

    run.request_stop();
    EXPECT_TRUE(diarization.stop_requested());
    EXPECT_TRUE(diarization.source().stop_requested());
}

TEST(ChildStopSource, ParentAlreadyStoppedOrWithoutState)
{
    std::stop_source run;
    run.request_stop();
    EXPECT_TRUE(ChildStopSource(run.get_token()).stop_requested());

    // A default stop_token has no stop state and can never be stopped, so this child stops only
    // through its own request.
    ChildStopSource alone{std::stop_token{}};
    EXPECT_FALSE(alone.stop_requested());
    EXPECT_TRUE(alone.request_stop());
    EXPECT_TRUE(alone.stop_requested());
}

TEST(ChildStopSource, ChainEndsWithTheChildAndSurvivesAMove)
{
    std::stop_source run;
    std::stop_source kept_copy;
    {
        ChildStopSource child(run.get_token());
        // The link to the parent has to move along with the child. Both objects end with the
        // block, while kept_copy keeps the stop state itself alive.
        ChildStopSource moved(std::move(child));
        kept_copy = moved.source();
        EXPECT_FALSE(kept_copy.stop_requested());
    }
    // The chain went with the child: stopping the parent no longer reaches
    // a copy of the child's source that outlived it.
    run.request_stop();
    EXPECT_FALSE(kept_copy.stop_requested());

    std::stop_source run2;
    ChildStopSource a(run2.get_token());
    ChildStopSource b = std::move(a);
    run2.request_stop();
    EXPECT_TRUE(b.stop_requested());
}

TEST(SessionStopTable, CancelStopsTheEntryAndKeepsIt)
{
    SessionStopTable table;
    std::stop_source run;
    ChildStopSource stage(run.get_token());
    auto entry = table.add("s1", stage.source());

    EXPECT_FALSE(table.request_stop("s2"));
    // Ids are matched exactly, including case.
    EXPECT_FALSE(table.request_stop("S1"));
    EXPECT_FALSE(stage.stop_requested());
    EXPECT_TRUE(table.request_stop("s1"));
    EXPECT_TRUE(stage.stop_requested());
    EXPECT_FALSE(run.stop_requested());
    // A stopped run keeps its entry until its registration is released.
    EXPECT_EQ(table.size(), 1u);

    // The first release removes the entry and returns true; a second finds nothing to do.
    EXPECT_TRUE(entry.release());
    EXPECT_FALSE(entry.release());
    EXPECT_EQ(table.size(), 0u);
}

TEST(SessionStopTable, AnOlderRunRemovesOnlyItsOwnEntry)
{
    SessionStopTable table;
    std::stop_source old_run;
    std::stop_source new_run;
    // Held in an optional so that reset() can run the destructor at a chosen moment, after the new
    // run has taken the id.
    std::optional<SessionStopTable::Registration> old_entry = table.add("s1", old_run);
    table.request_stop("s1");  // the forced clear of the old run
    auto new_entry = table.add("s1", new_run);

    old_entry.reset();  // the old run's stage ends late
    auto found = table.find("s1");
    ASSERT_TRUE(found.has_value());
    // Equality of stop sources means that they share one stop state, so this shows the entry
    // belongs to the new run.
    EXPECT_TRUE(*found == new_run);
    EXPECT_FALSE(found->stop_requested());

    // A moved registration removes once, through its new owner.
    SessionStopTable::Registration moved = std::move(new_entry);
    EXPECT_FALSE(new_entry.release());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(moved.release());
    EXPECT_EQ(table.size(), 0u);
}

} // namespace
} // namespace scribolant
