// Fuzz targets: each defines LLVMFuzzerTestOneInput. Built with clang's
// libFuzzer by `make fuzz`; in the ordinary build each target is linked with
// a replay driver that runs it over its corpus, so every test run replays
// what fuzzing kept.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
