// The socket map's bucket rule and walk order, and the lists' order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Collections.h"

using iocp::FifoList;
using Map = iocp::SocketMap<std::uintptr_t, int>;

namespace {

// Records the keys in the order that forEach visits them, so a test can compare the whole walk
// with a literal list.
std::vector<std::uintptr_t> walk(Map& map) {
    std::vector<std::uintptr_t> keys;
    map.forEach([&](std::uintptr_t key, int*) { keys.push_back(key); });
    return keys;
}

}  // namespace

TEST(SocketMap, BucketIsSocketShiftedByFourModulo2048) {
    struct Case {
        std::uintptr_t s;
        std::uint32_t bucket;
    } cases[] = {{0, 0},
                 {15, 0},
                 {16, 1},
                 {0x7FF0, 2047},
                 {0x8000, 0},
                 {0x8010, 1},
                 {static_cast<std::uintptr_t>(0x100000012ull), 1}};  // only the low 32 bits count
    for (const Case& c : cases) EXPECT_EQ(Map::bucketOf(c.s), c.bucket) << c.s;
}

// 0x21 + 32768 is 0x8021; shifted by four that is 2050, and modulo 2048 it is bucket 2 again. The
// expected walk therefore has bucket 1 first, then bucket 2 from its last insert back to its
// first, then bucket 2047.
TEST(SocketMap, SharedBucketWalksNewestFirstAndBucketsInOrder) {
    Map map;
    int a = 1, b = 2, c = 3, d = 4, e = 5;
    map.insert(0x21, &a);          // bucket 2
    map.insert(0x2F, &b);          // bucket 2, low 4 bits differ
    map.insert(0x21 + 32768, &c);  // bucket 2 again, 32768 apart
    map.insert(0x10, &d);          // bucket 1
    map.insert(0x7FF5, &e);        // bucket 2047
    EXPECT_EQ(walk(map), (std::vector<std::uintptr_t>{0x10, 0x21 + 32768, 0x2F, 0x21, 0x7FF5}));
    EXPECT_EQ(map.size(), 5u);
}

TEST(SocketMap, LookupNeverInsertsAndWalkMayRemoveCurrent) {
    Map map;
    // Left uninitialised because only the addresses are stored and compared, never the ints.
    int values[6];
    // Keys 3, 19, 35, 51, 67 and 83 fall into buckets 0 to 5, one in each.
    for (int i = 0; i < 6; ++i) map.insert(static_cast<std::uintptr_t>(i * 16 + 3), &values[i]);
    EXPECT_EQ(map.lookup(999), nullptr);
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map.lookup(19), &values[1]);

    std::vector<std::uintptr_t> removed;
    map.forEach([&](std::uintptr_t key, int*) {
        removed.push_back(key);
        // The walk has to reach the next entry although the callback has just removed the current
        // one.
        map.remove(key);
    });
    EXPECT_EQ(removed.size(), 6u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_TRUE(walk(map).empty());
    EXPECT_FALSE(map.remove(3));
}

TEST(FifoList, FirstInFirstOutAcrossReuseOfNodes) {
    FifoList<int> list;
    // Each round drains the list, so later rounds push onto one that has already been filled and
    // emptied.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(list.pushBack(i));
        int out = -1;
        for (int i = 0; i < 25; ++i) {
            ASSERT_TRUE(list.popFront(out));
            EXPECT_EQ(out, i);
        }
        EXPECT_FALSE(list.popFront(out));
    }
}

TEST(FifoList, RemoveFirstIfTakesTheOldestMatch) {
    FifoList<int> list;
    for (int v : {1, 2, 3, 4, 5}) list.pushBack(v);
    int out = 0;
    // Both 2 and 4 match; only the older one leaves, and 4 keeps its place.
    EXPECT_TRUE(list.removeFirstIf([](int v) { return v % 2 == 0; }, out));
    EXPECT_EQ(out, 2);
    EXPECT_FALSE(list.removeFirstIf([](int v) { return v > 9; }, out));
    std::vector<int> rest;
    while (list.popFront(out)) rest.push_back(out);
    EXPECT_EQ(rest, (std::vector<int>{1, 3, 4, 5}));
}

TEST(FifoList, TakeAllDetachesInOrderAndRecycles) {
    FifoList<int> list;
    for (int v : {7, 8, 9}) list.pushBack(v);
    auto chain = list.takeAll();
    EXPECT_TRUE(list.empty());
    // Pushed while the chain is still detached: 10 must not show up among the chain's nodes.
    list.pushBack(10);
    std::vector<int> seen;
    for (auto* node = chain.head; node != nullptr; node = node->next) seen.push_back(node->value);
    EXPECT_EQ(seen, (std::vector<int>{7, 8, 9}));
    // Comes after the loop that reads the chain. The recycled nodes must not return as elements,
    // so the next pop gives 10.
    list.recycle(chain);
    int out = 0;
    ASSERT_TRUE(list.popFront(out));
    EXPECT_EQ(out, 10);
}
