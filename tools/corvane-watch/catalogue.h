// What corvane's error codes mean, for people.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace watch {

// What the stream showed before a failure; it decides between the meanings
// that share one code.
struct FailContext {
    bool verify_seen = false;       // a "verify" step of the failing package came first
    bool script_step_seen = false;  // the step message of the failing script came first
    bool earlier_fail = false;      // a failure naming a package came first (the planner's)
};

// The meanings of code for a failure naming package (null: none). Where the
// context cannot decide between several, all of them are given.
std::vector<std::string> error_meanings(uint32_t code, const char* package, const FailContext& ctx);

}  // namespace watch
