#include "base/handle_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace skf {
namespace {

struct Thing {
  std::string name;
};
struct Other {
  int value = 0;
};

std::shared_ptr<Thing> thing(std::string name) { return std::make_shared<Thing>(Thing{std::move(name)}); }

TEST(HandleTable, ReusesTheSmallestFreeNumber) {
  HandlePool pool;
  HandleTable<Thing> table(pool);
  u32 h[3] = {};
  for (u32& handle : h) ASSERT_EQ(table.add(thing("x"), &handle), KVR_SUCCESS);
  EXPECT_EQ(h[0], 1u);
  EXPECT_EQ(h[1], 2u);
  EXPECT_EQ(h[2], 3u);
  ASSERT_TRUE(table.close(2));
  u32 next = 0;
  ASSERT_EQ(table.add(thing("y"), &next), KVR_SUCCESS);
  EXPECT_EQ(next, 2u);
  ASSERT_EQ(table.add(thing("z"), &next), KVR_SUCCESS);
  EXPECT_EQ(next, 4u);
  // Closing the top numbers folds them back, so the next is again the smallest free.
  ASSERT_TRUE(table.close(4));
  ASSERT_TRUE(table.close(3));
  ASSERT_EQ(table.add(thing("w"), &next), KVR_SUCCESS);
  EXPECT_EQ(next, 3u);
}

TEST(HandleTable, ReferenceCountsByHandleAndByObject) {
  HandlePool pool;
  HandleTable<Thing> table(pool);
  auto object = thing("a");
  std::weak_ptr<Thing> watch = object;
  u32 handle = 0;
  ASSERT_EQ(table.add(object, &handle), KVR_SUCCESS);
  ASSERT_TRUE(table.add_ref(object.get()));
  object.reset();

  EXPECT_TRUE(table.close(handle));  // two references: one remains
  ASSERT_NE(table.lookup(handle), nullptr);
  EXPECT_TRUE(table.close(handle));  // the last: the table lets go, nothing else holds it
  EXPECT_EQ(table.lookup(handle), nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(table.close(handle));

  // Dropping by object leaves the caller's own reference alive.
  auto kept = thing("b");
  ASSERT_EQ(table.add(kept, &handle), KVR_SUCCESS);
  ASSERT_TRUE(table.add_ref(kept.get()));
  EXPECT_EQ(table.remove_object(kept.get()), 1u);
  EXPECT_EQ(table.remove_object(kept.get()), 0u);
  EXPECT_EQ(table.lookup(handle), nullptr);
  EXPECT_EQ(kept->name, "b");
  EXPECT_EQ(table.remove_object(kept.get()), 0u);  // not held
  EXPECT_FALSE(table.add_ref(kept.get()));
  EXPECT_EQ(pool.in_use(), 0u);
}

TEST(HandleTable, FindsTheFirstMatchInInsertionOrder) {
  HandlePool pool;
  HandleTable<Thing> table(pool);
  u32 first = 0, second = 0, third = 0;
  ASSERT_EQ(table.add(thing("dup"), &first), KVR_SUCCESS);
  ASSERT_EQ(table.add(thing("dup"), &second), KVR_SUCCESS);
  ASSERT_TRUE(table.close(first));
  ASSERT_EQ(table.add(thing("dup"), &third), KVR_SUCCESS);  // number 1 again, but added last
  EXPECT_EQ(third, 1u);
  auto [handle, object] = table.find([](const Thing& t) { return t.name == "dup"; });
  EXPECT_EQ(handle, second);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(table.find([](const Thing& t) { return t.name == "none"; }).second, nullptr);
}

TEST(HandleTable, RefusesNullDuplicatesAndAnExhaustedPool) {
  HandlePool pool(2);
  HandleTable<Thing> table(pool);
  auto a = thing("a");
  EXPECT_EQ(table.add(nullptr), KVR_INVALID_PARAM);
  ASSERT_EQ(table.add(a), KVR_SUCCESS);
  EXPECT_EQ(table.add(a), KVR_INVALID_PARAM);
  ASSERT_EQ(table.add(thing("b")), KVR_SUCCESS);
  EXPECT_EQ(table.add(thing("c")), KVR_INTERNAL_ERROR);
  EXPECT_EQ(table.size(), 2u);
}

TEST(HandleRegistry, OneNumberNamesOneObjectAcrossKinds) {
  HandleRegistry<Thing, Other> registry;
  u32 thing_handle = 0, other_handle = 0;
  ASSERT_EQ(registry.table<Thing>().add(thing("t"), &thing_handle), KVR_SUCCESS);
  ASSERT_EQ(registry.table<Other>().add(std::make_shared<Other>(), &other_handle), KVR_SUCCESS);
  EXPECT_EQ(thing_handle, 1u);
  EXPECT_EQ(other_handle, 2u);
  EXPECT_EQ(registry.table<Other>().lookup(thing_handle), nullptr);

  // A second layer has its own pool and starts again from 1.
  HandleRegistry<Thing> other_layer;
  u32 first = 0;
  ASSERT_EQ(other_layer.table<Thing>().add(thing("s"), &first), KVR_SUCCESS);
  EXPECT_EQ(first, 1u);

  EXPECT_TRUE(registry.close_any(other_handle));
  EXPECT_FALSE(registry.close_any(other_handle));
  EXPECT_FALSE(registry.close_any(77));
  EXPECT_EQ(registry.pool().in_use(), 1u);
}

// Its destructor closes another handle of its table, as an object that owns a child may.
struct Parent {
  HandleTable<Parent>* table = nullptr;
  u32 child = 0;
  ~Parent() {
    if (table && child) table->close(child);
  }
};

TEST(HandleTable, ADestructorMayCloseHandlesOfItsTable) {
  HandlePool pool;
  HandleTable<Parent> table(pool);
  const auto family = [&] {
    u32 child = 0, parent = 0;
    EXPECT_EQ(table.add(std::make_shared<Parent>(), &child), KVR_SUCCESS);
    EXPECT_EQ(table.add(std::make_shared<Parent>(Parent{&table, child}), &parent), KVR_SUCCESS);
    return parent;
  };
  ASSERT_TRUE(table.close(family()));
  EXPECT_EQ(table.size(), 0u);
  const u32 parent = family();
  EXPECT_EQ(table.remove_object(table.lookup(parent).get()), 0u);
  EXPECT_EQ(table.size(), 0u);
  family();
  table.clear();  // the child's handle is already gone when the parent goes
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(pool.in_use(), 0u);
}

TEST(HandleRegistry, ThreadsNeverShareANumber) {
  HandleRegistry<Thing, Other> registry;
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // While this thread holds a number, it names this thread's object and nothing else.
        u32 mine = 0;
        if (t % 2 == 0) {
          ASSERT_EQ(registry.table<Other>().add(std::make_shared<Other>(Other{t}), &mine), KVR_SUCCESS);
          if (registry.table<Other>().lookup(mine)->value != t || registry.table<Thing>().lookup(mine)) shared = true;
        } else {
          ASSERT_EQ(registry.table<Thing>().add(thing(std::to_string(t)), &mine), KVR_SUCCESS);
          if (registry.table<Thing>().lookup(mine)->name != std::to_string(t) || registry.table<Other>().lookup(mine)) {
            shared = true;
          }
        }
        ASSERT_TRUE(registry.close_any(mine));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(registry.pool().in_use(), 0u);
}

TEST(HandleTable, ManyHandlesStayConsistent) {
  HandlePool pool;
  HandleTable<Other> table(pool);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(table.add(std::make_shared<Other>(Other{i})), KVR_SUCCESS);
  for (u32 h = 2; h <= 1000; h += 2) ASSERT_TRUE(table.close(h));
  for (u32 h = 1; h <= 1000; h += 2) ASSERT_EQ(table.lookup(h)->value, static_cast<int>(h - 1));
  u32 handle = 0;
  ASSERT_EQ(table.add(std::make_shared<Other>(), &handle), KVR_SUCCESS);
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(pool.in_use(), 501u);
}

}  // namespace
}  // namespace skf
