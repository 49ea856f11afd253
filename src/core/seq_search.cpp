/*
 * Provides the token-choice helpers: it turns exp values into probabilities, picks the k best ids,
 * and runs one beam-search step by choosing candidates and rebuilding beams from them. A step
 * calls select on candidates built from the current beams, then advance with those same beams,
 * because each candidate's source indexes that list. best then reports a beam. top_k and select
 * both rank NaN above every number and break ties by the lower id or the earlier beam.
 */
#include "core/seq_search.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/ocr_decode.hpp"

namespace ov::seq {

void normalise(float *e, size_t n) {
    // Every element is divided by one pairwise total rather than a running sum, so the result
    // matches a reference that divides by np.sum.
    const float total = ov::ocr::pairwise_sum(e, n);
    for (size_t i = 0; i < n; ++i) e[i] = e[i] / total;
}

namespace {

// a ranks below b: lower value (NaN highest), then the higher id.
bool below(float a, int64_t ia, float b, int64_t ib) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    // Only one side is NaN: NaN is never below a number, and a number is always below NaN.
    if (na != nb) return nb;
    if (!na && a != b) return a < b;
    // Equal values, or two NaNs, fall back to the id: below(0.5, 3, 0.5, 1) is true, so id 1
    // outranks id 3.
    return ia > ib;
}

}  // namespace

std::vector<int64_t> top_k(const float *p, size_t n, size_t k) {
    std::vector<int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    // better(a, b) means a outranks b, so partial_sort puts the best first. Example: p = {0.2,
    // 0.5, 0.5} with k = 2 gives {1, 2}, and the reverse turns that into {2, 1}, with id 1 last as
    // the best.
    auto better = [p](int64_t a, int64_t b) { return below(p[b], b, p[a], a); };
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(), better);
    ids.resize(k);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<Candidate> select(const std::vector<Candidate> &candidates, size_t k) {
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    // rank: score descending, then the earlier source beam, then (within a
    // beam, whose candidates come best last) the later candidate
    auto better = [&](size_t a, size_t b) {
        const float sa = candidates[a].score, sb = candidates[b].score;
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na != nb) return na;
        if (!na && sa != sb) return sa > sb;
        if (candidates[a].source != candidates[b].source) return candidates[a].source < candidates[b].source;
        // Within one beam the later-listed candidate wins, since each beam lists its candidates
        // best last.
        return a > b;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
    // ascending score; equal scores keep the better (earlier listed) first
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const float sa = candidates[a].score, sb = candidates[b].score;
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na != nb) return nb;
        return !na && sa < sb;
    });
    std::vector<Candidate> out;
    out.reserve(k);
    for (size_t i : order) out.push_back(candidates[i]);
    return out;
}

std::vector<Beam> advance(const std::vector<Beam> &beams, const std::vector<Candidate> &chosen, int64_t end_id) {
    std::vector<Beam> next;
    next.reserve(chosen.size());
    for (const Candidate &c : chosen) {
        // Copies the source beam, so two chosen candidates from one beam become two independent
        // beams.
        Beam b = beams[c.source];
        if (c.extends) {
            b.tokens.push_back(c.token);
            // The flag is set only when a token is appended; a carried-over finished beam keeps
            // its own.
            b.finished = c.token == end_id;
        }
        b.score = c.score;
        next.push_back(std::move(b));
    }
    return next;
}

size_t best(const std::vector<Beam> &beams) {
    size_t at = 0;
    for (size_t i = 1; i < beams.size(); ++i)
        if (beams[i].score > beams[at].score) at = i;
    return at;
}

}  // namespace ov::seq
