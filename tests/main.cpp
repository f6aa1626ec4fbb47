/*
 * Hands the module registration to the test kit before GoogleTest runs the tests.
 */
#include <gtest/gtest.h>

#include "kernel/testkit/testkit.h"
#include "modules/register_modules.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vuo::set_test_kit_modules(vuo::register_modules);
    return RUN_ALL_TESTS();
}
