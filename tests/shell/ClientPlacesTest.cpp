// The places of the local channel: a few at once, and who gives way to a newcomer when all are taken.
#include "ClientPlaces.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// One client coming, and who gives way for it (0: nobody).
struct Arrival {
    int id;
    LocalPeer peer;
    int displaced;
};

struct PlacesCase {
    const char* name;
    std::set<int> spoke;  // clients that have sent something
    std::vector<Arrival> arrivals;
};

const LocalPeer kAttacker {1000, 41};
const LocalPeer kOtherProcess {1000, 42};
const LocalPeer kRoot {0, 7};

const PlacesCase kPlaces[] = {
    {"UpToTheCapacityNobodyGivesWay", {}, {{1, kAttacker, 0}, {2, kAttacker, 0}, {3, kAttacker, 0}}},
    {"OneProcessDisplacesItsOwnOldest",
     {},
     {{1, kAttacker, 0}, {2, kAttacker, 0}, {3, kAttacker, 0}, {4, kAttacker, 1}, {5, kAttacker, 2}}},
    // The attacker holds every place and keeps reconnecting: the other process keeps its place.
    {"ProcessHoldingTheMostGivesWay",
     {},
     {{1, kAttacker, 0}, {2, kAttacker, 0}, {3, kAttacker, 0}, {4, kOtherProcess, 1}, {5, kAttacker, 2}, {6, kAttacker, 3},
      {7, kAttacker, 5}}},
    {"UserHoldingTheMostGivesWay",
     {},
     {{1, kAttacker, 0}, {2, kOtherProcess, 0}, {3, kAttacker, 0}, {4, kRoot, 1}, {5, kOtherProcess, 2}, {6, kRoot, 3}}},
    // Of one process's clients, one that has begun its request stays while silent ones are held.
    {"SilentBeforeOneThatSpoke", {1}, {{1, kAttacker, 0}, {2, kAttacker, 0}, {3, kAttacker, 0}, {4, kAttacker, 2}}},
    // Every one has said something: the one held longest.
    {"AllSpokeHeldLongest", {1, 2, 3}, {{1, kAttacker, 0}, {2, kAttacker, 0}, {3, kAttacker, 0}, {4, kAttacker, 1}}},
};

void PrintTo(const PlacesCase& row, std::ostream* out) { *out << row.name; }

class Places : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(Places, NewcomerTakesThePlaceOfTheRightClient)
{
    const PlacesCase& row = GetParam();
    ClientPlaces<int> places(3);
    const auto saidNothing = [&row](int id) { return row.spoke.count(id) == 0; };
    for (const Arrival& arrival : row.arrivals) {
        const std::optional<int> displaced = places.Take(arrival.id, arrival.peer, saidNothing);
        EXPECT_EQ(displaced.value_or(0), arrival.displaced) << "client " << arrival.id;
        EXPECT_LE(places.Count(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(ClientPlaces, Places, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<PlacesCase>& row) { return row.param.name; });

TEST(ClientPlaces, OneThatLeavesFreesItsPlace)
{
    ClientPlaces<int> places(2);
    const auto silent = [](int) { return true; };
    EXPECT_EQ(places.Take(1, kAttacker, silent), std::nullopt);
    EXPECT_EQ(places.Take(2, kAttacker, silent), std::nullopt);
    // Answered, or gone: the next comes in without displacing anyone.
    places.Leave(1);
    EXPECT_EQ(places.Take(3, kAttacker, silent), std::nullopt);
    // Leaving twice, or without a place, changes nothing.
    places.Leave(1);
    places.Leave(99);
    EXPECT_EQ(places.Count(), 2u);
    EXPECT_EQ(places.Take(4, kAttacker, silent), 2);
}

} // namespace
