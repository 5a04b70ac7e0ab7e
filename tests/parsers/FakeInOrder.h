#pragma once
// A member that checks, when it goes, that a fake device took no message out of
// order. Declared after the fake and before the parser, it runs once the
// parser (and whatever its destruction sent) is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/FakeDevice.h"

namespace testorder {

struct FakeInOrder {
    const fakes::FakeDevice& fake;
    ~FakeInOrder() { EXPECT_EQ(fake.misordered(), std::vector<std::string>{}); }
};

}  // namespace testorder
