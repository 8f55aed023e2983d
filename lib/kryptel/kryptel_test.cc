#include <gtest/gtest.h>
TEST(Kryptel, Placeholder) {}
