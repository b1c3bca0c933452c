#include "preferred.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvina {

// Five levels of counts of up to C(size, 2) pairs each overflow 64 bits
// at a few hundred cores; 128 bits hold them past two thousand.
__extension__ using Weight = __int128;
using Weights = std::vector<std::vector<Weight>>;

// Above this many candidate sets the search stops being exhaustive; at
// this many it still takes about a millisecond.
static constexpr std::size_t EXACT_LIMIT = 20000;

// The set's score is the sum of its pairs' weights and of its members' own
// (w[x][x]). The levels, each outweighing any sum of those below, as every
// level's sum within a set is under `base / 2` in size: the link; two cores
// being neighbours, which keeps a device's cores contiguous; fused groups
// kept whole, as pairs in one group taken less twice the pairs a group
// loses to the cores left out (5 * pairs in - 2 * each member's group
// mates); peer-to-peer; a shared NUMA node.
static Weights weights_of(const Connections& connections, const std::vector<std::size_t>& available,
                          std::size_t size) {
    const std::size_t pairs = size * (size - 1) / 2;
    const Weight base = Weight(2 * (5 * pairs + 2 * size * available.size()) + 1);
    Weights w(available.size(), std::vector<Weight>(available.size(), 0));
    for (std::size_t a = 0; a < available.size(); ++a) {
        Weight mates = 0;
        for (std::size_t b = 0; b < available.size(); ++b) {
            if (a == b) continue;
            const Connection& c = connections[available[a]][available[b]];
            w[a][b] = (((Weight(c.link) * base + c.adjacent) * base + 5 * c.fused) * base + c.p2p) * base + c.same_numa;
            mates += c.fused;
        }
        w[a][a] = -2 * mates * base * base;
    }
    return w;
}

// C(n, k), or `cap` when that is less.
static std::size_t choose_capped(std::size_t n, std::size_t k, std::size_t cap) {
    std::size_t result = 1;
    for (std::size_t i = 1; i <= k; ++i) {
        result = result * (n - k + i) / i;  // exact: a product of i consecutive numbers divides by i!
        if (result >= cap) return cap;
    }
    return result;
}

struct Best {
    bool found = false;
    Weight score = 0;  // may be below zero
    std::vector<std::size_t> set;

    bool beaten_by(Weight other) const { return !found || other > score; }
};

static void search_exact(const Weights& w, const std::vector<std::size_t>& free, std::size_t next,
                         std::vector<std::size_t>& chosen, Weight score, std::size_t size, Best& best) {
    if (chosen.size() == size) {
        if (best.beaten_by(score)) best = {true, score, chosen};
        return;
    }
    for (std::size_t i = next; i + (size - chosen.size()) <= free.size(); ++i) {
        Weight gain = w[free[i]][free[i]];
        for (const std::size_t member : chosen) gain += w[free[i]][member];
        chosen.push_back(free[i]);
        search_exact(w, free, i + 1, chosen, score + gain, size, best);
        chosen.pop_back();
    }
}

// A set being improved; gain[x] is what x weighs with the other members,
// value(x) what it adds to them.
struct Working {
    const Weights& w;
    std::vector<char> in;
    std::vector<Weight> gain;
    Weight score = 0;

    explicit Working(const Weights& weights) : w(weights), in(weights.size(), 0), gain(weights.size(), 0) {}

    Weight value(std::size_t x) const { return gain[x] + w[x][x]; }
    void add(std::size_t x) {
        score += value(x);
        in[x] = 1;
        for (std::size_t y = 0; y < w.size(); ++y)
            if (y != x) gain[y] += w[y][x];
    }
    void remove(std::size_t x) {
        in[x] = 0;
        for (std::size_t y = 0; y < w.size(); ++y)
            if (y != x) gain[y] -= w[y][x];
        score -= value(x);
    }
};

// Adds the best-connected device until the set has its size, then swaps a
// member for an outsider while that improves the set.
static void search_local(Working& set, std::size_t members, std::size_t size, const std::vector<char>& must,
                         std::chrono::steady_clock::time_point until) {
    for (; members < size; ++members) {
        std::size_t pick = set.w.size();
        for (std::size_t x = 0; x < set.w.size(); ++x)
            if (!set.in[x] && (pick == set.w.size() || set.value(x) > set.value(pick))) pick = x;
        set.add(pick);
    }
    for (bool improved = true; improved && std::chrono::steady_clock::now() < until;) {
        improved = false;
        for (std::size_t out = 0; out < set.w.size() && !improved; ++out) {
            if (!set.in[out] || must[out]) continue;
            for (std::size_t in = 0; in < set.w.size() && !improved; ++in) {
                if (set.in[in] || set.value(in) - set.w[in][out] <= set.value(out)) continue;
                set.remove(out);
                set.add(in);
                improved = true;
            }
        }
    }
}

static Best search_bounded(const Weights& w, const std::vector<char>& must, std::size_t size,
                           std::chrono::microseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    const bool no_must = std::ranges::find(must, 1) == must.end();
    Best best;
    // Without devices that must be in, every device is tried as the start.
    for (std::size_t seed = 0; seed < (no_must ? w.size() : 1); ++seed) {
        if (seed > 0 && std::chrono::steady_clock::now() >= until) break;
        Working set(w);
        std::size_t members = 0;
        for (std::size_t x = 0; x < w.size(); ++x) {
            if (!must[x] && !(no_must && x == seed)) continue;
            set.add(x);
            ++members;
        }
        search_local(set, members, size, must, until);
        if (best.beaten_by(set.score)) {
            best = {true, set.score, {}};
            for (std::size_t x = 0; x < w.size(); ++x)
                if (set.in[x]) best.set.push_back(x);
        }
    }
    return best;
}

std::vector<std::size_t> prefer(const Connections& connections, const PreferenceRequest& request,
                                std::chrono::microseconds budget) {
    const auto& available = request.available;
    const Weights w = weights_of(connections, available, request.size);
    std::vector<char> must(available.size(), 0);
    std::vector<std::size_t> chosen;
    for (std::size_t x = 0; x < available.size(); ++x)
        if (std::ranges::find(request.must_include, available[x]) != request.must_include.end()) {
            must[x] = 1;
            chosen.push_back(x);
        }
    std::vector<std::size_t> free;
    for (std::size_t x = 0; x < available.size(); ++x)
        if (!must[x]) free.push_back(x);

    Best best;
    if (choose_capped(free.size(), request.size - chosen.size(), EXACT_LIMIT + 1) <= EXACT_LIMIT) {
        Weight score = 0;
        for (std::size_t a = 0; a < chosen.size(); ++a)
            for (std::size_t b = 0; b <= a; ++b) score += w[chosen[a]][chosen[b]];
        search_exact(w, free, 0, chosen, score, request.size, best);
    } else {
        best = search_bounded(w, must, request.size, budget);
    }
    std::ranges::sort(best.set);
    std::vector<std::size_t> result;
    for (const std::size_t x : best.set) result.push_back(available[x]);
    return result;
}

}  // namespace tarvina
