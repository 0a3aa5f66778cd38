#pragma once
// Ranks with ties sharing the mean of their ranks.

namespace korvane::numerics {

/// ranks[k] <- rank (1..count) of values[k]; tied values get the mean of their ranks
/// (values unchanged). Allocates a copy of the values and an index vector per call.
void quickrankify(double* ranks, const double* values, int count);
/// As above with caller-provided scratch (work: count doubles, iwork: count ints), so
/// that ranking in a hot loop allocates nothing.
void quickrankify(double* ranks, const double* values, int count, double* work, int* iwork);
/// Sorts values[low..high] (0-based, inclusive) increasingly in place, applying the same
/// exchanges to index[]. Recursive quicksort, middle pivot, Hoare partition.
void quickrank(int low, int high, double* values, int* index);

}  // namespace korvane::numerics
