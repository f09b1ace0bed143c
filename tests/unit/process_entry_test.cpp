#include "shell/process_entry.h"

#include <gtest/gtest.h>

using namespace halvoran::shell;

TEST(ProcessEntry, Placeholder) { EXPECT_TRUE(std::holds_alternative<ShellMode>(decide_process_mode({"x"}))); }
