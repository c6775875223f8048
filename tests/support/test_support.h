#pragma once
#include <string>

// What module attach (and the start-up's look-ups) do for the add-on, done
// once for a test program.
void test_process_attach();

// "<folder of this test program>\<name>": where the build puts the add-on,
// the simulated game and its listing.
std::wstring beside_this_program(const wchar_t* name);
