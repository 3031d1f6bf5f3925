// The reference distribution of the QZ score, from which every fit's pass
// threshold is read.
#pragma once

namespace ostrel {

constexpr int qzReferenceRowCount = 703;

// Cumulative distribution of the global QZ score of a correctly fitted
// sample: row i says that such a sample scores at most qzReferenceScores[i]
// with probability qzReferenceProbabilities[i].  Both columns are strictly
// increasing.  Rows that were not measured are filled by a monotone
// interpolant through the measured ones; the definitions live in
// QzReferenceTable.cpp, which tools/generate_qz_table.py regenerates.
extern const double qzReferenceScores[qzReferenceRowCount];
extern const double qzReferenceProbabilities[qzReferenceRowCount];

}  // namespace ostrel
