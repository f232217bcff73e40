/*
 * Checks that a KeyQueue returns keys whole and in push order, and an empty string when nothing is
 * left to pop.
 */
#include "console/keyboard.h"

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

TEST(KeyQueue, KeysComeOutInOrderAsOneOrTwoBytes) {
  KeyQueue queue;
  EXPECT_EQ(queue.pop(), "");
  queue.push(key::ordinary('a'));
  queue.push(key::extended(key::scan_left));
  queue.push(key::ordinary(key::esc));
  queue.push(key::extended(0));
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.pop(), "a");
  // The length is given because a plain C string would end at the leading zero byte.
  EXPECT_EQ(queue.pop(), std::string("\0K", 2));
  EXPECT_EQ(queue.pop(), "\x1b");
  EXPECT_EQ(queue.pop(), std::string(2, '\0'));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.pop(), "");

  queue.push(key::ordinary(key::enter));
  queue.clear();
  EXPECT_EQ(queue.pop(), "");
}

}  // namespace
}  // namespace tirvanox
