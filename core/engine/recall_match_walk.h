// The matches of a keyword expression from one walk of each phrase's rows.
//
// Stepping a full-text statement costs a trip through the virtual machine
// and the expression's merge for every match, and the keyword source's OR
// expressions match thousands of memories. Its expressions have one shape:
// terms joined all by AND or all by OR, each term a phrase or an OR of
// phrases in parentheses. Their matches are then the union, or the
// intersection of the terms' unions, of the phrases' own rows, which the
// index hands to an auxiliary function in one call per phrase (the walk
// bm25 makes anyway to count each phrase's documents). What each match's
// rank needs comes with it: each phrase's frequency and the least size its
// instances show; the size itself is read from the size table (DocSizes)
// only for the matches the ranked list can need.
//
// The rank is computed here as the index's bm25 computes it. The walk is
// made known to a connection only once its ranks came out equal, to the
// last bit, to the index's own on a table of test documents; where they
// do not, the walk's statement fails to prepare and the keyword source
// steps the gated statement as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/recall_rank_gate.h"

namespace quorbindb::sqlite {
class Connection;
}

namespace quorbindb::recall {

// An expression's phrases by term, in the order the index numbers them.
struct ExpressionShape {
  bool all_terms = false;               // AND between the terms; OR otherwise
  std::vector<uint32_t> term_of_phrase;  // the term each phrase belongs to
  size_t terms = 0;
};
// Nothing for an expression not of the keyword source's shape.
std::optional<ExpressionShape> expression_shape(std::string_view expression);

struct WalkedMatches {
  std::vector<int64_t> rowids;     // ascending: the order the statements yield them in
  size_t phrases = 0;
  std::vector<double> frequency;   // match i's count of phrase p at i * phrases + p
  std::vector<double> least_size;  // last instance's offset + 1
  Bm25 bm25;

  const double* frequency_of(size_t i) const { return frequency.data() + i * phrases; }
  // The rank the index gives match i in a document of `size` tokens.
  double rank(size_t i, double size) const { return -1.0 * bm25.score(frequency_of(i), size); }
};

// The matches of `expression` on `conn`, inside the read transaction the
// caller holds; nothing when the expression is not of the shape above, the
// walk is not known to the connection, or the index cannot be read so.
std::optional<WalkedMatches> walk_matches(sqlite::Connection& conn, const std::string& expression);

// Makes the walk known to `conn` when its ranks agree with the index's.
bool register_phrase_walk(sqlite::Connection& conn);

}  // namespace quorbindb::recall
