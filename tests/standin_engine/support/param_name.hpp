#pragma once
// Names the cases of a parameterised test after their `name` field.

#include <string>

#include <gtest/gtest.h>

namespace murk_test {

struct ByName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& p) const {
        return p.param.name;
    }
};

}  // namespace murk_test
