// The scoring cache's rid index: an open-addressing table of hash tags.
// Checked against a plain map through churn, with hashes made to collide in
// their tag and to crowd one home bucket (runs that wrap the table's end),
// and through the cache with two real rids whose hashes share a tag.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/cache.h"
#include "core/engine/slot_index.h"

namespace quorbindb {
namespace {

// Keys are small numbers; each key's hash is chosen by the test.
struct Churn {
  std::map<uint32_t, uint64_t> hash_of;  // key -> its hash
  std::map<uint32_t, SlotIndex::Slot> model;
  SlotIndex index;
  std::vector<uint32_t> key_at;  // slot -> key

  std::optional<SlotIndex::Slot> find(uint32_t key) const {
    return index.find(hash_of.at(key), [&](SlotIndex::Slot s) { return key_at[s] == key; });
  }
};

struct HashShape {
  const char* name;
  // The hash of key k under this shape.
  uint64_t (*hash)(uint32_t k, std::mt19937_64& rng);
};

const HashShape kShapes[] = {
    {"random", [](uint32_t, std::mt19937_64& rng) { return rng(); }},
    // Eight tags for every key: most lookups meet entries of other keys.
    {"shared tags", [](uint32_t k, std::mt19937_64&) { return uint64_t{k % 8} << 32 | k; }},
    // Every home at the table's last buckets: runs wrap around its end.
    {"crowded end",
     [](uint32_t k, std::mt19937_64&) { return (uint64_t{0xFFFFFFF0u | (k % 16)}) << 32; }},
};

class SlotIndexChurn : public ::testing::TestWithParam<HashShape> {};

TEST_P(SlotIndexChurn, FindsWhatAMapHoldsThroughInsertsAndRemovals) {
  std::mt19937_64 rng(11);
  Churn c;
  for (uint32_t k = 0; k < 400; ++k) c.hash_of[k] = GetParam().hash(k, rng);
  std::vector<SlotIndex::Slot> free_slots;
  for (int step = 0; step < 20000; ++step) {
    const auto key = static_cast<uint32_t>(rng() % 400);
    const bool present = c.model.contains(key);
    if (present && rng() % 2 == 0) {
      const SlotIndex::Slot s = c.model.at(key);
      ASSERT_TRUE(c.index.erase(c.hash_of.at(key), s));
      ASSERT_FALSE(c.index.erase(c.hash_of.at(key), s));  // gone already
      c.model.erase(key);
      free_slots.push_back(s);
    } else if (!present) {
      SlotIndex::Slot s;
      if (!free_slots.empty()) {
        s = free_slots.back();
        free_slots.pop_back();
        c.key_at[s] = key;
      } else {
        s = static_cast<SlotIndex::Slot>(c.key_at.size());
        c.key_at.push_back(key);
      }
      c.index.insert(c.hash_of.at(key), s);
      c.model[key] = s;
    }
    if (step % 97 == 0) {
      for (uint32_t k = 0; k < 400; ++k) {
        const auto it = c.model.find(k);
        const std::optional<SlotIndex::Slot> want =
            it == c.model.end() ? std::nullopt : std::optional(it->second);
        ASSERT_EQ(c.find(k), want) << GetParam().name << " step " << step << " key " << k;
      }
    }
  }
  EXPECT_EQ(c.index.size(), c.model.size());
}

INSTANTIATE_TEST_SUITE_P(Hashes, SlotIndexChurn, ::testing::ValuesIn(kShapes),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// Two rids whose hashes share their upper half: the index files both under
// one tag, so only the rid comparison tells them apart.
std::pair<std::string, std::string> rids_sharing_a_tag() {
  std::unordered_map<uint32_t, std::string> by_tag;
  for (uint64_t i = 0;; ++i) {
    std::string rid = "rid-" + std::to_string(i);
    const uint32_t tag = SlotIndex::tag_of(TransparentStringHash{}(rid));
    auto [it, fresh] = by_tag.emplace(tag, rid);
    if (!fresh) return {it->second, rid};
  }
}

TEST(ScoringCacheRidIndex, RidsSharingATagKeepTheirOwnSlots) {
  const auto [first, second] = rids_sharing_a_tag();
  ScoringCache cache;
  cache.insert_or_assign(first, ScoringRow{});
  // The other rid meets the first one's entry and is still not cached.
  EXPECT_EQ(cache.slot_of(second), std::nullopt);
  const std::vector<std::string_view> both = {second, first, "never cached"};
  std::vector<std::optional<ScoringCache::Slot>> slots(both.size());
  cache.slots_of(both, slots);
  EXPECT_EQ(slots, (std::vector<std::optional<ScoringCache::Slot>>{
                       std::nullopt, cache.slot_of(first), std::nullopt}));

  cache.insert_or_assign(second, ScoringRow{});
  cache.slots_of(both, slots);
  ASSERT_TRUE(slots[0] && slots[1]);
  EXPECT_NE(*slots[0], *slots[1]);
  EXPECT_EQ(cache.rid(*slots[0]), second);
  EXPECT_EQ(cache.rid(*slots[1]), first);

  // Removing the one filed first leaves the other reachable.
  EXPECT_EQ(cache.erase(first), 1u);
  EXPECT_EQ(cache.slot_of(first), std::nullopt);
  ASSERT_TRUE(cache.slot_of(second));
  EXPECT_EQ(cache.rid(*cache.slot_of(second)), second);
}

// The batch lookup equals the one-by-one lookup over batches longer than
// its stride, cached and uncached rids mixed.
TEST(ScoringCacheRidIndex, BatchLookupEqualsOneByOne) {
  ScoringCache cache;
  for (int i = 0; i < 500; i += 2) cache.insert_or_assign("m" + std::to_string(i), ScoringRow{});
  for (int i = 0; i < 500; i += 6) cache.erase("m" + std::to_string(i));
  std::vector<std::string> rids;
  for (int i = 499; i >= 0; --i) rids.push_back("m" + std::to_string(i));
  const std::vector<std::string_view> views(rids.begin(), rids.end());
  std::vector<std::optional<ScoringCache::Slot>> got(views.size());
  cache.slots_of(views, got);
  size_t cached = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    ASSERT_EQ(got[i], cache.slot_of(views[i])) << views[i];
    cached += got[i].has_value();
  }
  EXPECT_EQ(cached, cache.size());
}

}  // namespace
}  // namespace quorbindb
