#pragma once

// The first place in `text` where `part` occurs, comparing ASCII letters
// without regard to case (bytes of 128 and above compare as they are), or
// null. An empty part is found at the start of a non-empty text; an empty
// or null text, or a null part, gives null.
const char* find_nocase(const char* text, const char* part);
