// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

// The fast merge search: each active cluster's cheapest partner among the clusters after it.
//
// Why it makes the heap search's merges. In the heap search, the valid candidate of a pair of
// active clusters is the one made when the later of the two last changed: a merge pairs its
// survivor with every other cluster, the survivor first, and the starting candidates put the lower
// index first. So the valid candidate of a pair is (the member that most recently survived a
// merge, the other one), or (lower index, higher index) when neither has survived one, and its
// cost is merge_cost of the pair in that order as the clusters are now. The heap pops the entries
// cheaper than the cheapest valid one and drops them as stale; so when a single valid pair holds
// the lowest cost, that pair is the next merge, whatever order the heap keeps. Only when two or
// more valid pairs share the lowest cost (equal as the heap compares them: -0 equals +0) does the
// heap's order decide, and this search then hands the whole call to the heap search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "float_rules.hpp"
#include "kavrelin.hpp"
#include "layout_scoring.hpp"
#include "merge_cost.hpp"
#include "merge_cost_row.hpp"
#include "merge_search.hpp"

namespace kavrelin::detail {

namespace {

constexpr std::int32_t kNoPartner = -1;

enum class Ties : std::uint8_t {
    none,      // no other pair of the row has the row's cost
    possible,  // another pair may have it: a rescan of the row tells
    certain,   // another pair has it
};

// Row k holds the cheapest valid pair {k, j} over the active clusters j > k, so that every pair of
// active clusters belongs to exactly one row.
struct Row {
    float cost = std::numeric_limits<float>::infinity();
    std::int32_t partner = kNoPartner;
    // A merge took away the row's cheapest pair and nothing else in the row got cheaper: `cost` is
    // then a lower bound of the row's cheapest cost, and the row is rescanned once it could hold
    // the cheapest pair of all.
    bool lower_bound = false;
    Ties ties = Ties::none;

    [[nodiscard]] bool empty() const { return partner == kNoPartner && !lower_bound; }
};

// Everything the search keeps about one cluster, in one record so that a call allocates once for
// all of it.
struct Node {
    Cluster cluster;
    std::size_t last_survived = 0;  // the merge step the cluster last survived, 0 for none
    BBox crop;                      // its crop window, redone only when its box changes
    float crop_area = 0.0f;         // and that window's area
    Row row;
};

struct Search {
    const Config& cfg;
    float max_size;
    std::vector<Node> nodes;
    std::vector<std::int32_t> active;  // the active clusters in ascending index
    // The active clusters again, as columns in the same order for merge_cost_row. Which cluster
    // of a pair comes first in its valid candidate (see the top) does not matter to the cost,
    // which is the same either way (merge_cost_row.hpp).
    // Made apart from the record (not as a member initialised in it): an aggregate holding it
    // was zeroed as a whole, its unused room included, before every call.
    ClusterColumns& columns;
    std::uint64_t rescanned_pairs = 0;
};

std::size_t at(std::int32_t index) { return static_cast<std::size_t>(index); }

// Where an active cluster is in `active` and `columns`.
std::size_t position(const Search& s, std::int32_t k) {
    return static_cast<std::size_t>(std::lower_bound(s.active.begin(), s.active.end(), k) -
                                    s.active.begin());
}

// Adds one pair to a row that sees each of its pairs exactly once.
void offer(Row& row, float cost, std::int32_t partner) {
    if (!can_merge(cost)) return;
    if (row.partner == kNoPartner || cost < row.cost) {
        row = {cost, partner, false, Ties::none};
    } else if (cost == row.cost) {
        row.ties = Ties::certain;
    }
}

// `row` made from the costs that `columns.costs()` holds for the active clusters from position
// `first` on, as offering them one by one would make it. Written field by field in place: a Row
// built and returned by value is stored in pieces and read back whole, which the CPU cannot
// forward from its store buffer, and that stall cost more than the rest of a small call's row.
void set_row_from_costs(Row& row, const Search& s, std::size_t first) {
    const float* costs = s.columns.costs();
    const std::size_t count = s.active.size() - first;
    const Cheapest cheapest = cheapest_cost(costs, count);
    row.lower_bound = false;
    if (cheapest.at == count) {
        row.cost = kNoMerge;
        row.partner = kNoPartner;
        row.ties = Ties::none;
        return;
    }
    row.cost = costs[cheapest.at];
    row.partner = s.active[first + cheapest.at];
    row.ties = cheapest.tied ? Ties::certain : Ties::none;
}

// Row k from scratch: the costs of all its pairs first, then the row from them.
void scan_row(Search& s, std::int32_t k) {
    const std::size_t first = position(s, k) + 1;
    const std::size_t end = s.active.size();
    s.rescanned_pairs += static_cast<std::uint64_t>(end - first);
    Node& node = s.nodes[at(k)];
    merge_cost_row(node.cluster, s.columns, first, end, s.max_size, s.cfg, s.columns.costs());
    set_row_from_costs(node.row, s, first);
}

// With the costs computed in lanes, up to 32 boxes pair all with all faster than they sort.
constexpr std::int32_t kPairAllUpTo = 32;

struct SweepKey {
    float x1;
    std::int32_t index;
};

// The starting rows, without computing the cost of pairs that cannot fit. Boxes sorted by x1 are
// swept in order, and the sweep from box p stops at the first box q with fl(q.x1 - p.x1) > M.
// That is sound for every q with q.x2 >= q.x1: the union's x1 is p.x1 (the smaller, equal in
// value whichever box comes first), its x2 is at least q.x2 >= q.x1, and rounding is monotonic,
// so its width is at least fl(q.x1 - p.x1) > M, and it fails the size test; every later q, with a
// larger x1, fails too. Infinities keep to it (a -inf on the left or a +inf on the right makes
// the width +inf), and -inf - -inf or +inf - +inf is NaN, which never stops the sweep. A box
// without x2 >= x1 (inverted on x, or NaN on x) has no such bound and is paired with every box.
void start_rows(Search& s) {
    const auto count = static_cast<std::int32_t>(s.nodes.size());
    // A few boxes cost less to pair all with all than to sort.
    if (count <= kPairAllUpTo) {
        for (std::int32_t i = 0; i < count; ++i) {
            const auto first = at(i) + 1;
            merge_cost_row(s.nodes[at(i)].cluster, s.columns, first, at(count), s.max_size, s.cfg,
                           s.columns.costs());
            set_row_from_costs(s.nodes[at(i)].row, s, first);
        }
        return;
    }
    std::vector<SweepKey> swept;
    swept.reserve(s.nodes.size());
    std::vector<std::int32_t> unbounded;
    for (std::int32_t i = 0; i < count; ++i) {
        const BBox& box = s.nodes[at(i)].cluster.box;
        if (box.x2 >= box.x1) {
            swept.push_back({box.x1, i});
        } else {
            unbounded.push_back(i);
        }
    }
    // No key is NaN, and the index breaks ties, so the order is total and the sort's own handling
    // of equal keys never comes into play.
    std::sort(swept.begin(), swept.end(), [](const SweepKey& l, const SweepKey& r) {
        return l.x1 < r.x1 || (l.x1 == r.x1 && l.index < r.index);
    });
    // The pair's cost goes to the row of its lower index.
    auto add_pair = [&s](std::int32_t i, std::int32_t j, float cost) {
        offer(s.nodes[at(std::min(i, j))].row, cost, std::max(i, j));
    };
    // The swept boxes as columns in sweep order.
    ClusterColumns sorted(swept.size());
    for (const SweepKey& key : swept) sorted.push_back(s.nodes[at(key.index)].cluster);
    for (std::size_t p = 0; p < swept.size(); ++p) {
        std::size_t end = p + 1;
        while (end < swept.size() && !(swept[end].x1 - swept[p].x1 > s.max_size)) ++end;
        merge_cost_row(s.nodes[at(swept[p].index)].cluster, sorted, p + 1, end, s.max_size, s.cfg,
                       s.columns.costs());
        for (std::size_t q = p + 1; q < end; ++q) {
            add_pair(swept[p].index, swept[q].index, s.columns.costs()[q - p - 1]);
        }
    }
    auto add_scalar_pair = [&s, &add_pair](std::int32_t i, std::int32_t j) {
        const std::optional<float> cost =
            merge_cost(s.nodes[at(std::min(i, j))].cluster, s.nodes[at(std::max(i, j))].cluster,
                       s.max_size, s.cfg);
        add_pair(i, j, cost.value_or(kNoMerge));
    };
    for (std::size_t u = 0; u < unbounded.size(); ++u) {
        for (const SweepKey& other : swept) add_scalar_pair(unbounded[u], other.index);
        for (std::size_t v = u + 1; v < unbounded.size(); ++v) {
            add_scalar_pair(unbounded[u], unbounded[v]);
        }
    }
}

// Row k (k != a) after cluster a absorbed cluster b. `with_a` is the new cost of the pair {k, a}
// when that pair belongs to row k, that is when k < a, and kNoMerge otherwise. Every other pair
// of the row is unchanged but for b's, which is gone.
void update_row(Row& row, std::int32_t a, std::int32_t b, float with_a) {
    const bool lost_cheapest = !row.lower_bound && (row.partner == a || row.partner == b);
    if (can_merge(with_a)) {
        const float cost = with_a;
        // Every other pair of the row costs at least row.cost (exact or a lower bound).
        if (row.empty() || cost < row.cost) {
            row = {cost, a, false, Ties::none};
            return;
        }
        if (cost == row.cost) {
            // The old cheapest pair, when still there and unchanged, has the same cost.
            row.ties = row.lower_bound || lost_cheapest ? Ties::possible : Ties::certain;
            row.partner = a;
            row.lower_bound = false;
            return;
        }
    }
    if (lost_cheapest) {
        row.partner = kNoPartner;
        row.lower_bound = true;
        row.ties = Ties::none;
        return;
    }
    // A pair that had the row's cost may be b's, or a's, now dearer.
    if (row.ties == Ties::certain) row.ties = Ties::possible;
}

enum class Pick : std::uint8_t { merge, nothing_left, shared_cost, over_budget };

struct Choice {
    Pick pick;
    std::int32_t row;
};

// The lowest cost over the rows, and how many rows have it. Which of several rows comes first
// does not matter: with more than one, the rows are rescanned or the call is handed over.
struct Lowest {
    std::int32_t first = kNoPartner;
    float cost = std::numeric_limits<float>::infinity();
    std::size_t rows = 0;
    bool any_bound = false;  // a row at the lowest cost knows only a lower bound

    void add(std::int32_t k, const Row& row) {
        if (row.empty()) return;
        if (first == kNoPartner || row.cost < cost) {
            first = k;
            cost = row.cost;
            rows = 1;
            any_bound = row.lower_bound;
        } else if (row.cost == cost) {
            rows += 1;
            any_bound = any_bound || row.lower_bound;
        }
    }
};

Lowest find_lowest(const Search& s) {
    Lowest lowest;
    for (const std::int32_t k : s.active) lowest.add(k, s.nodes[at(k)].row);
    return lowest;
}

// The row that holds the single cheapest valid pair, rescanning rows whose cheapest cost is not
// known exactly only when they could hold it.
Choice choose(Search& s, std::uint64_t budget, Lowest lowest) {
    for (;;) {
        if (lowest.first == kNoPartner) return {Pick::nothing_left, kNoPartner};
        const Row& row = s.nodes[at(lowest.first)].row;
        if (!lowest.any_bound) {
            // Rows hold distinct pairs, so two exact rows at the lowest cost are a shared cost.
            if (lowest.rows > 1 || row.ties == Ties::certain)
                return {Pick::shared_cost, lowest.first};
            if (row.ties == Ties::none) return {Pick::merge, lowest.first};
        }
        for (const std::int32_t k : s.active) {
            Row& other = s.nodes[at(k)].row;
            if (!other.empty() && other.cost == lowest.cost &&
                (other.lower_bound || other.ties == Ties::possible)) {
                scan_row(s, k);
            }
        }
        if (s.rescanned_pairs > budget) return {Pick::over_budget, lowest.first};
        lowest = find_lowest(s);
    }
}

float current_score(const Search& s, float total_person_area, std::size_t person_count) {
    float crop_area = 0.0f;
    for (const std::int32_t k : s.active) crop_area = crop_area + s.nodes[at(k)].crop_area;
    return score_from_crop_area(crop_area, s.active.size(), s.cfg, total_person_area, person_count);
}

void copy_crops(const Search& s, std::vector<BBox>& crops) {
    crops.clear();
    for (const std::int32_t k : s.active) crops.push_back(s.nodes[at(k)].crop);
}

// The fast search to its end, or until it must hand over (then `outcome` holds the merges it made
// so far and its reason; its layout is not the result).
SearchOutcome run_fast(const KavrelinEngine& engine, const std::vector<BBox>& person_boxes,
                       std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                       std::uint64_t budget_percent, MergeTrace* trace) {
    const std::size_t n = person_boxes.size();
    ClusterColumns columns(n);
    Search s{cfg, static_cast<float>(engine.max_crop_size()), {}, {}, columns, 0};
    s.nodes.reserve(n);
    s.active.reserve(n);
    float total_person_area = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const BBox& box = person_boxes[i];
        const float area = box.area();
        const BBox crop = engine.compute_crop(box, img_w, img_h, cfg);
        s.nodes.push_back({{box, area, true, 0}, 0, crop, crop.area(), Row{}});
        total_person_area = total_person_area + area;
        s.active.push_back(static_cast<std::int32_t>(i));
        s.columns.push_back(s.nodes.back().cluster);
    }

    SearchOutcome outcome;
    Layout& best = outcome.best;
    best.crops.reserve(n);
    copy_crops(s, best.crops);
    best.score = current_score(s, total_person_area, n);

    start_rows(s);
    Lowest lowest = find_lowest(s);

    // The heap search computes every pair's cost once to start and n more per merge; past as many
    // rescanned pairs the fast search would no longer be the faster one.
    const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
    for (;;) {
        const std::uint64_t heap_costs = pairs + static_cast<std::uint64_t>(outcome.merges) * n;
        // In two parts, so that no product can overflow and small counts do not round to 0.
        const std::uint64_t budget =
            heap_costs / 100 * budget_percent + heap_costs % 100 * budget_percent / 100;
        const Choice choice = choose(s, budget, lowest);
        if (choice.pick == Pick::nothing_left) return outcome;
        if (choice.pick == Pick::shared_cost || choice.pick == Pick::over_budget) {
            outcome.hand_over =
                choice.pick == Pick::shared_cost ? HandOver::shared_cost : HandOver::over_budget;
            return outcome;
        }
        const std::int32_t i = choice.row;
        const std::int32_t j = s.nodes[at(i)].row.partner;
        const std::size_t stamp_i = s.nodes[at(i)].last_survived;
        const std::size_t stamp_j = s.nodes[at(j)].last_survived;
        const bool i_first = stamp_i != stamp_j ? stamp_i > stamp_j : i < j;
        const std::int32_t a = i_first ? i : j;
        const std::int32_t b = i_first ? j : i;
        if (trace != nullptr) trace->push_back({a, b, s.nodes[at(i)].row.cost});

        outcome.merges += 1;
        Node& merged = s.nodes[at(a)];
        Cluster& survivor = merged.cluster;
        Cluster& absorbed = s.nodes[at(b)].cluster;
        survivor.box = union_box(survivor.box, absorbed.box);
        survivor.area = absorbed.area + survivor.area;
        survivor.version += 1;
        absorbed.active = false;
        merged.last_survived = outcome.merges;
        const std::size_t b_at = position(s, b);
        s.active.erase(s.active.begin() + static_cast<std::ptrdiff_t>(b_at));
        s.columns.erase(b_at);
        s.columns.set(position(s, a), survivor);
        merged.crop = engine.compute_crop(survivor.box, img_w, img_h, cfg);
        merged.crop_area = merged.crop.area();

        const float score = current_score(s, total_person_area, n);
        if (score > best.score) {
            best.score = score;
            copy_crops(s, best.crops);
        }

        // The pairs {k, a} with k < a belong to row k: their costs first, then those rows. The
        // pairs after a make the survivor's own row. The rows' lowest cost for the next step is
        // found on the way.
        const std::size_t a_at = position(s, a);
        merge_cost_row(survivor, s.columns, 0, a_at, s.max_size, cfg, s.columns.costs());
        lowest = Lowest{};
        for (std::size_t p = 0; p < a_at; ++p) {
            const std::int32_t k = s.active[p];
            Node& other = s.nodes[at(k)];
            update_row(other.row, a, b, s.columns.costs()[p]);
            lowest.add(k, other.row);
        }
        for (std::size_t p = a_at + 1; p < s.active.size(); ++p) {
            const std::int32_t k = s.active[p];
            Node& other = s.nodes[at(k)];
            update_row(other.row, a, b, kNoMerge);
            lowest.add(k, other.row);
        }
        merge_cost_row(survivor, s.columns, a_at + 1, s.active.size(), s.max_size, cfg,
                       s.columns.costs());
        set_row_from_costs(merged.row, s, a_at + 1);
        lowest.add(a, merged.row);
        s.nodes[at(b)].row = Row{};
    }
}

}  // namespace

SearchOutcome fast_merge_search(const KavrelinEngine& engine, const std::vector<BBox>& person_boxes,
                                std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                                std::uint64_t budget_percent, MergeTrace* fast_trace) {
    if (person_boxes.empty()) return {};
    SearchOutcome fast =
        run_fast(engine, person_boxes, img_w, img_h, cfg, budget_percent, fast_trace);
    if (fast.hand_over == HandOver::none) {
        fast.fast_merges = fast.merges;
        return fast;
    }
    // The fast search's memory is released before the heap search starts from the beginning.
    const HandOver reason = fast.hand_over;
    const std::size_t fast_merges = fast.merges;
    fast = SearchOutcome{};
    SearchOutcome exact = heap_merge_search(engine, person_boxes, img_w, img_h, cfg);
    exact.hand_over = reason;
    exact.fast_merges = fast_merges;
    return exact;
}

}  // namespace kavrelin::detail
