#pragma once
// What module attach does for the add-on, done once for a test program.
void test_process_attach();
