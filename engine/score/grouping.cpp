// Grouping a scenario's candidates by their sums: by enumeration, or for
// r = 1 by the sums the bins can reach.
#include "grouping.h"

#include <algorithm>
#include <cstdint>

#include "profile.h"
#include "scenarios.h"
#include "stop.h"

namespace fairpack {

namespace {

// All candidates of a scenario have the same total, so units2 follows from
// placed1 and the hash leaves it out.
std::size_t group_hash(const placement_sums& k) {
  // The products wrap around in unsigned arithmetic; in signed arithmetic an overflow would be
  // undefined.
  const std::uint32_t h = static_cast<std::uint32_t>(k.placed1) * 0x9E3779B1u ^
                          static_cast<std::uint32_t>(k.weighted1) * 0x85EBCA77u ^
                          static_cast<std::uint32_t>(k.weighted2) * 0xC2B2AE3Du;
  // The callers keep just the low bits as a slot number, so the high bits are folded into them.
  return static_cast<std::size_t>(h ^ (h >> 15));
}

// Different sums can share a hash or a slot, so a probe is settled by comparing the sums
// themselves.
bool same_sums(const placement_sums& a, const placement_sums& b) {
  return a.placed1 == b.placed1 && a.weighted1 == b.weighted1 && a.weighted2 == b.weighted2 &&
         a.units2 == b.units2;
}

// Rebuilds the index for the present groups, at least four slots per group.
void grow_index(candidate_groups& g) {
  // The size stays a power of two, so that size - 1 serves as the mask. At 64 groups, 4 * 64 + 4 =
  // 260 exceeds 256 slots and the next candidate doubles the index to 512.
  std::size_t size = g.index.empty() ? 256 : g.index.size() * 2;
  while (size < 4 * g.groups.size() + 4) size *= 2;
  g.index.assign(size, -1);
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    // A new mask moves the slots, so every group is inserted afresh. The groups are distinct, so
    // the first free slot will do without comparing sums.
    std::size_t at = group_hash(g.groups[i].sums) & (size - 1);
    while (g.index[at] >= 0) at = (at + 1) & (size - 1);
    g.index[at] = static_cast<int>(i);
  }
}

// Sizes the tail arrays by the present groups, so it has to run after g.groups is cleared or
// replaced. Zero in tail_start marks a tail not yet formed.
void forget_tails(candidate_groups& g) {
  g.tail_start.assign(2 * g.groups.size(), 0);
  g.tail_length.assign(2 * g.groups.size(), 0);
  g.tail_text.clear();
  g.tail_text.reserve(candidate_groups::remembered_tail_bytes);
}

// Leaves the index alone: only enumeration uses it and wipes it itself. The vectors keep their
// capacity for the next scenario.
void start_groups(candidate_groups& g) {
  g.keys.clear();
  g.groups.clear();
  g.candidates = 0;
  forget_tails(g);
}

void add_group(candidate_groups& g, const placement_sums& sums, const placement& first,
               const placement& last, std::int64_t last_order, int r, bool nan_guard) {
  const position_metrics positions = score_positions(sums, true, true, r, nan_guard);
  // The first group seeds the range, since start_groups leaves the values of the previous scenario
  // in place.
  if (g.groups.empty()) {
    g.placed1_min = sums.placed1;
    g.placed1_max = sums.placed1;
  }
  g.placed1_min = std::min(g.placed1_min, sums.placed1);
  g.placed1_max = std::max(g.placed1_max, sums.placed1);
  // Keys, groups and the two tail slots per group grow together, so that position i means the same
  // group in all of them.
  g.keys.push_back({positions.fw, positions.meanpos, sums.placed1, last_order});
  g.groups.push_back({sums, positions, first, last});
  g.tail_start.insert(g.tail_start.end(), 2, 0);
  g.tail_length.insert(g.tail_length.end(), 2, 0);
}

// Looks the sums up by linear probing. A match moves only the end of its group, so first stays the
// earliest member and last becomes the latest; a miss opens a group with p as both.
void add_to_group(candidate_groups& g, const placement& p, const placement_sums& sums, int r,
                  bool nan_guard) {
  // Growing comes before the probe because it moves the slots. It also guarantees free slots,
  // without which the loop below would not end.
  if (4 * g.groups.size() + 4 > g.index.size()) grow_index(g);
  const std::size_t mask = g.index.size() - 1;
  std::size_t at = group_hash(sums) & mask;
  const std::int64_t position = g.candidates++;
  for (;; at = (at + 1) & mask) {
    const int i = g.index[at];
    if (i < 0) break;
    const std::size_t gi = static_cast<std::size_t>(i);
    if (same_sums(g.groups[gi].sums, sums)) {
      g.groups[gi].last = p;
      g.keys[gi].last_order = position;
      return;
    }
  }
  // The probe stopped at the free slot where this group belongs. Its position is the size before
  // add_group appends it, so the slot is written first.
  g.index[at] = static_cast<int>(g.groups.size());
  add_group(g, sums, p, p, position, r, nan_guard);
}

// dst |= src << shift, over rows of the given number of 64-bit words.
void or_shifted(std::uint64_t* dst, const std::uint64_t* src, int shift, int words) {
  const int skip = shift / 64;
  const int bit = shift % 64;
  for (int i = words - 1; i >= skip; --i) {
    std::uint64_t v = src[i - skip] << bit;
    // With bit 0 there is nothing to carry over, and a shift by 64 would be undefined.
    if (bit != 0 && i - skip >= 1) v |= src[i - skip - 1] >> (64 - bit);
    dst[i] |= v;
  }
}

bool has_bit(const std::uint64_t* row, int bit) {
  return ((row[bit / 64] >> (bit % 64)) & 1u) != 0;
}

// Class-1 counts of one bin in the order key: 7 bits, enough for
// construct_capacity_max.
constexpr int order_bits = 7;
// A count of up to 64 fits in 7 bits, and the counts of all bins stay below the sign bit, so
// packed keys compare as nonnegative numbers.
static_assert(construct_capacity_max < (1 << order_bits));
static_assert(order_bits * bin_count_max < 31);

// The reach tables of a unit table: for bins b onwards, the class-1
// (count, weighted sum) pairs they can hold, as one bit per weighted sum in
// the row of each count.
struct reach_tables {
  const unit_table& t;
  int suffix[bin_count_max + 1] = {};  // units that bins b onwards hold
  int words = 0;
  std::size_t rows = 0;
  // Points into the scratch memory, which owns the rows.
  std::uint64_t* reach = nullptr;

  std::uint64_t* row(int b, int p) const {
    return reach + (static_cast<std::size_t>(b) * rows + static_cast<std::size_t>(p)) *
                       static_cast<std::size_t>(words);
  }

  // The class-1 counts of the first (smallest) or last (largest) member in
  // walk order of the group (p, w), packed.
  std::int32_t extreme(int p, int w, bool first) const {
    // Fixes the bins from the first, the highest field of the key, taking the smallest or largest
    // count from which the later bins can still reach the rest. For fills 1, 2, 1 and the pair (2,
    // 4), the first member is 0, 2, 0 with key 256 and the last is 1, 0, 1 with key 16385.
    std::int32_t key = 0;
    for (int b = 0; b < t.bins; ++b) {
      // The later bins hold at most suffix[b + 1] units, so this bin must take what exceeds that.
      const int lo = std::max(0, p - suffix[b + 1]);
      const int hi = std::min(t.fill[b], p);
      const int weight = b + 1;
      int x = first ? lo : hi;
      // The loop has no bound of its own: it ends because (p, w) is a reachable pair, and each
      // step leaves a pair that the remaining bins can reach.
      for (;; x += first ? 1 : -1) {
        const int rest = w - weight * x;
        if (rest >= 0 && has_bit(row(b + 1, p - x), rest)) break;
      }
      p -= x;
      w -= weight * x;
      key = (key << order_bits) | x;
    }
    return key;
  }
};

}  // namespace

bool enumerate_groups(const scenario& s, int m, int r, const variant_profile& profile,
                      candidate_groups& out) {
  start_groups(out);
  // Entries left from an earlier scenario would point at groups that no longer exist.
  std::fill(out.index.begin(), out.index.end(), -1);
  visit_candidates(s, m, r, profile, [&](const placement& p, const placement_sums& sums) {
    add_to_group(out, p, sums, r, profile.nan_guard);
  });
  return !stop_requested();
}

bool construction_applies(int m, int r) { return r == 1 && m <= construct_capacity_max; }

// Writes all bin_count_max entries, with zeros past bins, so callers may pass an uninitialized
// array. Room 5, 3 and total 6 give 5, 1.
void fill_in_order(const int* room, int bins, int total, int* fill) {
  int left = total;
  for (int b = 0; b < bin_count_max; ++b) {
    fill[b] = b < bins ? std::min(room[b], left) : 0;
    left -= fill[b];
  }
}

void unit_fills(const scenario& s, int m, const variant_profile& profile, int* fill) {
  int room[bin_count_max] = {};
  std::int64_t room_total = 0;
  for (int b = 0; b < profile.bin_count; ++b) {
    room[b] = m - prior_content(s, profile, b);
    room_total += room[b];
  }
  // Summed in 64 bits, as two large demands could overflow an int. The minimum with the room is
  // taken before narrowing.
  const std::int64_t demand = static_cast<std::int64_t>(s.d1) + s.d2;
  fill_in_order(room, profile.bin_count, static_cast<int>(std::min(room_total, demand)), fill);
}

// The pairs that the bins can reach follow bin by bin from the last; the
// first and last member of each is the smallest and largest split, found
// greedily bin by bin from the first.
void build_unit_table(const int* fill, int bins, float omega, bool nan_guard, unit_scratch& scratch,
                      unit_table& out) {
  out.bins = bins;
  out.total = 0;
  out.weight_total = 0;
  for (int b = 0; b < bin_count_max; ++b) {
    out.fill[b] = b < bins ? fill[b] : 0;
    out.total += out.fill[b];
    out.weight_total += (b + 1) * out.fill[b];
  }
  reach_tables u{out};
  u.suffix[bins] = 0;
  for (int b = bins - 1; b >= 0; --b) u.suffix[b] = u.suffix[b + 1] + out.fill[b];
  // Sums run from 0 to weight_total inclusive: a weight_total of 64 needs 65 bits, hence two
  // words.
  u.words = out.weight_total / 64 + 1;
  u.rows = static_cast<std::size_t>(out.total) + 1;
  const std::size_t tables = static_cast<std::size_t>(bins) + 1;
  // The rows and counts are built up by |= and +=, so they have to start at zero.
  scratch.reach.assign(tables * u.rows * static_cast<std::size_t>(u.words), 0);
  scratch.counts.assign(tables * u.rows, 0);
  // Taken after the assign, which may move the memory.
  u.reach = scratch.reach.data();
  auto count = [&](int b, int p) -> std::int64_t& {
    return scratch.counts[static_cast<std::size_t>(b) * u.rows + static_cast<std::size_t>(p)];
  };
  // Past the last bin there is one way to place nothing: count 0 with sum 0.
  u.row(bins, 0)[0] = 1;
  count(bins, 0) = 1;
  for (int b = bins - 1; b >= 0; --b) {
    for (int p = 0; p <= u.suffix[b]; ++p) {
      const int hi = std::min(out.fill[b], p);
      // Bin b takes x class-1 units and the later bins p - x, which shifts their sums by (b + 1) *
      // x. With fills 2, 1 and p = 1, x = 0 gives sum 2 and x = 1 gives sum 1: two candidates, two
      // groups.
      for (int x = std::max(0, p - u.suffix[b + 1]); x <= hi; ++x) {
        or_shifted(u.row(b, p), u.row(b + 1, p - x), (b + 1) * x, u.words);
        count(b, p) += count(b + 1, p - x);
      }
    }
  }
  out.candidates_by_placed1.assign(u.rows, 0);
  out.run_start.assign(u.rows + 1, 0);
  // Sized exactly: a table is kept for the whole run, and growing it by
  // doubling would leave up to half of it unused.
  std::size_t group_count = 0;
  for (int p = 0; p <= out.total; ++p) {
    const std::uint64_t* row = u.row(0, p);
    for (int word = 0; word < u.words; ++word) {
      group_count += static_cast<std::size_t>(__builtin_popcountll(row[word]));
    }
  }
  out.groups.clear();
  out.groups.reserve(group_count);
  for (int p = 0; p <= out.total; ++p) {
    const std::size_t run = static_cast<std::size_t>(p);
    out.candidates_by_placed1[run] = count(0, p);
    out.run_start[run] = static_cast<int>(out.groups.size());
    const std::uint64_t* row = u.row(0, p);
    for (int word = 0; word < u.words; ++word) {
      // Each round takes the lowest set bit as a sum and then clears it.
      for (std::uint64_t bits = row[word]; bits != 0; bits &= bits - 1) {
        const int w = word * 64 + __builtin_ctzll(bits);
        const placement_sums sums{p, out.total - p, w, out.weight_total - w};
        const position_metrics positions = score_positions(sums, true, true, 1, nan_guard);
        out.meanpos = positions.meanpos;
        out.groups.push_back({position_share(positions.fw, omega), static_cast<std::int16_t>(p),
                              static_cast<std::int16_t>(w), u.extreme(p, w, true),
                              u.extreme(p, w, false)});
      }
    }
    // A NaN share sorts last.
    std::sort(out.groups.begin() + out.run_start[run], out.groups.end(),
              [](const unit_group& a, const unit_group& b) {
                // A share differs from itself only when it is NaN. With > alone a NaN would tie
                // with every number, which breaks the ordering std::sort requires.
                if (a.share > b.share || (a.share == a.share && b.share != b.share)) return true;
                if (a.share == b.share) return a.first_order < b.first_order;
                return false;
              });
  }
  // The closing entry lets the last run end at run_start[p + 1] like the others.
  out.run_start[u.rows] = static_cast<int>(out.groups.size());
}

// Undoes the packing of extreme: the last bin sits in the lowest bits, so the bins are read
// backwards. Class 2 gets what class 1 leaves of each fill.
placement unit_member(const unit_table& t, std::int32_t order) {
  placement out;
  for (int b = t.bins - 1; b >= 0; --b) {
    out.p1[b] = order & ((1 << order_bits) - 1);
    out.p2[b] = t.fill[b] - out.p1[b];
    order >>= order_bits;
  }
  return out;
}

// The lower bound comes from total - placed1 <= d2. Total 10 with demands 7 and 6 allows 4 to 7.
placed1_range allowed_placed1(const unit_table& t, const scenario& s) {
  return {std::max(0, t.total - s.d2), std::min(s.d1, t.total)};
}

placement_sums unit_sums(const unit_table& t, const unit_group& g) {
  return {g.placed1, t.total - g.placed1, g.weighted1, t.weight_total - g.weighted1};
}

// Counts capacity, not size, since that is the memory held.
std::size_t unit_table_bytes(const unit_table& t) {
  return sizeof(unit_table) + t.groups.capacity() * sizeof(unit_group) +
         t.run_start.capacity() * sizeof(int) +
         t.candidates_by_placed1.capacity() * sizeof(std::int64_t);
}

void construct_unit_groups(const scenario& s, int m, const variant_profile& profile,
                           candidate_groups& out) {
  unit_table& table = out.table;
  int fill[bin_count_max];
  unit_fills(s, m, profile, fill);
  // The order within the runs does not matter here: the groups are put in
  // order of first appearance.
  build_unit_table(fill, profile.bin_count, 0.0f, profile.nan_guard, out.unit, table);
  start_groups(out);
  const auto [p_lo, p_hi] = allowed_placed1(table, s);
  std::int64_t candidates = 0;
  std::vector<std::uint64_t>& order = out.unit.order;
  order.clear();
  for (int p = p_lo; p <= p_hi; ++p) {
    const std::size_t run = static_cast<std::size_t>(p);
    candidates += table.candidates_by_placed1[run];
    for (int i = table.run_start[run]; i < table.run_start[run + 1]; ++i) {
      order.push_back(static_cast<std::uint64_t>(i));
    }
  }
  // In walk order of the groups' first members, which can lie beyond 32
  // bits in a scenario of billions of candidates.
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return table.groups[a].first_order < table.groups[b].first_order;
  });
  for (const std::uint64_t entry : order) {
    const unit_group& g = table.groups[entry];
    add_group(out, unit_sums(table, g), unit_member(table, g.first_order),
              unit_member(table, g.last_order), g.last_order, 1, profile.nan_guard);
  }
  out.candidates = candidates;
}

// Tails are not copied but reset, after the groups are in place because their number sets the
// sizes.
void copy_groups(const candidate_groups& from, candidate_groups& to) {
  to.keys = from.keys;
  to.groups = from.groups;
  forget_tails(to);
  to.candidates = from.candidates;
  to.placed1_min = from.placed1_min;
  to.placed1_max = from.placed1_max;
}

bool group_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                      candidate_groups& out) {
  if (!construction_applies(m, r)) return enumerate_groups(s, m, r, profile, out);
  construct_unit_groups(s, m, profile, out);
  // The construction itself runs to its end; a stop request is still reported here, as enumeration
  // does.
  return !stop_requested();
}

}  // namespace fairpack
