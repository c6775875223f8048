#pragma once
// What module attach (and the start-up's look-ups) do for the add-on, done
// once for a test program.
void test_process_attach();
