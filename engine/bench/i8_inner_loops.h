// The innermost int8 step on its own, from data in L1: the engine's exact signed form beside
// the unsigned-by-signed form that AVX2 int8 libraries are built on, to show how much of the
// gap to such a library the instruction count alone leaves.
#pragma once

// Multiply-adds per second of one thread running four A rows against eight W columns.
// exact: vpsignb, vpmaddubsw, vpmaddwd, vpaddd per 32 products, exact for any signed codes;
// otherwise vpmaddubsw, vpmaddwd, vpaddd on unsigned A, whose 16-bit pair sums saturate
// when both codes of a pair are large.
double i8_inner_loop_rate(bool exact);
