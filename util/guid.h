// Random UUID text from the kernel, for unique temporary file names.
#pragma once

namespace util {

// Writes the kernel's next random UUID (36 characters) and a terminator into
// buf (at least 40 bytes). buf is left untouched when the UUID source cannot
// be opened, and becomes empty when it yields nothing.
void mkguidstr(char* buf);

}  // namespace util
