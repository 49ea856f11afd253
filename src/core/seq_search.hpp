// Token choice of the transformer reader's decoding loops: probabilities
// from exp(x - max(x)) values, the greedy pick, and the candidates and
// selection of a beam search whose scores are sums of float32 probabilities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::seq {

// p[i] = e[i] / sum(e) in float32, the sum as np.sum takes it.
void normalise(float *e, size_t n);

// The k ids of the highest probabilities, best last: probability ascending,
// and among equal probabilities the higher id first (so that, as in the
// greedy pick, the lowest id counts as the better). NaN ranks above all.
// k <= n.
std::vector<int64_t> top_k(const float *p, size_t n, size_t k);

// One beam: its tokens (begin id first) and its score.
struct Beam {
    std::vector<int64_t> tokens;
    float score = 0.0f;
    bool finished = false;  // ends with the end token: kept as it is
};

// A possible next beam: source beam, appended token (none for a finished
// beam carried over unchanged) and its score.
struct Candidate {
    size_t source = 0;
    int64_t token = -1;
    bool extends = false;
    float score = 0.0f;
};

// The k best candidates (k <= candidates.size()) in ascending order of
// score, best last. Among equal scores the one of the earlier source beam
// counts as the better, and within one beam (whose candidates are listed
// best last) the later one; the better is placed first, so the first
// maximum of the result is the best.
std::vector<Candidate> select(const std::vector<Candidate> &candidates, size_t k);

// The beams after a step: each selected candidate's source beam, extended
// by its token when it has one; a beam that takes the end id is finished.
std::vector<Beam> advance(const std::vector<Beam> &beams, const std::vector<Candidate> &chosen, int64_t end_id);

// Position of the first highest score.
size_t best(const std::vector<Beam> &beams);

}  // namespace ov::seq
