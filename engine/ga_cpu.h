// The instruction sets the engine is built for, checked by code that is built without them.
#pragma once

// NULL when the processor, and the system for the wide registers, give AVX2, FMA and F16C;
// otherwise the missing ones named, as in "AVX2, FMA and F16C".
const char *ga_cpu_missing(void);
