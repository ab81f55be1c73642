#pragma once

// The commands as the program entry finds them in their modules: plain C entry points, so that
// only C strings cross from the entry into a module.

#include <cstddef>

extern "C" {

// The lookups module (libcurl and libmongoc).
void varko_add(const char* const* cards, std::size_t count);
void varko_update();

// The reports module (libmongoc only).
void varko_cards();
void varko_set(const char* set);
void varko_sets();
}
