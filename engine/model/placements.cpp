// The feasibility test and the pruned search for maximum-fill placements.
#include "placements.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "packing_rule.h"
#include "profile.h"
#include "stop.h"
#include "text.h"

namespace fairpack {

int prior_content(const scenario& s, const variant_profile& profile, int bin) {
  switch (profile.bin_feed) {
    case bin_feed_rule::pair_per_bin:
      return bin < profile.occupied_bins ? s.o1[bin] + s.o2[bin] : 0;
    case bin_feed_rule::last_pair_first_bin: {
      const int last = profile.occupied_bins - 1;
      return bin == 0 && last >= 0 ? s.o1[last] + s.o2[last] : 0;
    }
  }
  return 0;
}

int placement_total(const placement& p, int bin_count) {
  int total = 0;
  for (int b = 0; b < bin_count; ++b) total += p.p1[b] + p.p2[b];
  return total;
}

bool placement_feasible(const placement& p, const scenario& s, int m, int r,
                        const variant_profile& profile) {
  const int k = profile.bin_count;
  int fill[bin_count_max];
  for (int b = 0; b < k; ++b) fill[b] = prior_content(s, profile, b) + p.p1[b] + p.p2[b];
  for (int b = 0; b < k; ++b) {
    if (fill[b] > m) return false;
  }
  int placed1 = 0;
  int units2 = 0;
  for (int b = 0; b < k; ++b) {
    placed1 += p.p1[b];
    units2 += p.p2[b];
  }
  if (placed1 > s.d1) return false;
  // The class-2 demand is compared as a count of items, in single precision.
  if (static_cast<float>(units2) / static_cast<float>(r) > static_cast<float>(s.d2)) {
    return false;
  }
  // Later bins are judged by what the placement adds to them.
  for (int b = 0; b + 1 < k; ++b) {
    int later_any = 0;
    int later_class1 = 0;
    for (int c = b + 1; c < k; ++c) {
      later_any += p.p1[c] + p.p2[c];
      later_class1 += p.p1[c];
    }
    if (packing_order_break(fill[b], later_any, later_class1, m, r) != packing_break::none) {
      return false;
    }
  }
  return true;
}

namespace {

// The search's fixed inputs, its running maximum and where its candidates go.
struct search {
  candidate_visit visit;
  int prior[bin_count_max]{};
  int bin_count{};
  int m{};
  int r{};
  int d1{};
  std::int64_t units2_limit{};  // r * d2: class-2 units the demand allows
  // Units that the bins after bin b can still take: their free room.
  std::int64_t room_after[bin_count_max]{};
  // The same room counted in whole class-2 items: what the bins after bin b
  // can take when no class-1 item may follow.
  std::int64_t class2_room_after[bin_count_max]{};
  int max_total = 0;
  placement current{};
};

// The first pass only finds the maximum total and visits the values of each
// bin from the largest down, so that a high total is met early and bounds
// the rest of the search. The second pass visits in walk order and keeps
// every placement that reaches the maximum. Neither visits a branch whose
// bound lies below what it is looking for.
enum class pass { find_max, collect };

// Division is the slowest step of the search. With r = 1, the common case of
// the longest runs, every value is a multiple of r and no division is done;
// a power of two is masked. The values divided never exceed m, so 32-bit
// division serves the rest.
template <bool unit_r>
int floor_multiple(std::int64_t v, int r) {
  if constexpr (unit_r) return static_cast<int>(v);
  const int n = static_cast<int>(v);
  if ((r & (r - 1)) == 0) return n & ~(r - 1);
  return n / r * r;
}

template <bool unit_r>
bool is_multiple(std::int64_t v, int r) {
  if constexpr (unit_r) return true;
  const int n = static_cast<int>(v);
  if ((r & (r - 1)) == 0) return (n & (r - 1)) == 0;
  return n % r == 0;
}

// An upper bound on the units the bins after bin b can add, by their room
// and by the demand left; when no class-1 item may follow, by the whole
// class-2 items that fit.
template <bool unit_r>
std::int64_t bound_after(const search& q, int b, int placed1, int units2, bool class1_allowed) {
  const std::int64_t units2_left = q.units2_limit - units2;
  if (!class1_allowed) {
    const std::int64_t fits = std::min(units2_left, q.room_after[b]);
    return std::min<std::int64_t>(q.class2_room_after[b], floor_multiple<unit_r>(fits, q.r));
  }
  return std::min(q.room_after[b], static_cast<std::int64_t>(q.d1 - placed1) + units2_left);
}

// The sums of a placement grown by p1 class-1 items and p2 class-2 units in
// the bin of weight w.
placement_sums grown(placement_sums sums, int w, int p1, int p2) {
  sums.placed1 += p1;
  sums.units2 += p2;
  sums.weighted1 += w * p1;
  sums.weighted2 += w * p2;
  return sums;
}

// The smallest multiple of r that is at least v (v may be negative).
template <bool unit_r>
std::int64_t multiple_at_least(std::int64_t v, int r) {
  if (v <= 0) return 0;
  if constexpr (unit_r) return v;
  return floor_multiple<unit_r>(v + r - 1, r);
}

// Chooses bin b's values. Reaching bin b means every earlier bin is left
// without room for a class-2 item; class1_allowed tells whether every
// earlier bin is also full. For each count of class-1 items, the class-2
// units that leave this bin with room for another class-2 item end the
// placement here (leaves, the smaller values); the others go on to the next
// bin. Among the leaves only one value can reach a given total, so the
// passes compute it instead of trying each.
template <pass mode, bool unit_r>
void place_bin(search& q, int b, placement_sums sums, int total, bool class1_allowed) {
  const int room = q.m - q.prior[b];
  const int p1_max = class1_allowed ? std::min(room, q.d1 - sums.placed1) : 0;
  // The second test only tells the compiler what the first implies.
  const bool last = b + 1 >= q.bin_count || b + 1 >= bin_count_max;
  const int w = b + 1;
  for (int i = 0; i <= p1_max; ++i) {
    // One scenario's search can be long; a stop cuts it short, and the
    // caller, seeing the request, uses nothing it found.
    if (stop_requested()) return;
    const int p1 = mode == pass::collect ? i : p1_max - i;
    // Class-2 units run over the multiples of r within the room and the
    // demand, in 64 bits so that a huge r cannot overflow.
    const std::int64_t limit2 = std::min<std::int64_t>(room - p1, q.units2_limit - sums.units2);
    const std::int64_t top2 = floor_multiple<unit_r>(limit2, q.r);
    // Leaves are the values below leaf_end.
    const std::int64_t leaf_end =
        last ? top2 + 1 : class2_units_keeping_room(q.prior[b] + p1, q.m, q.r);
    const std::int64_t leaf_top =
        leaf_end > 0 ? floor_multiple<unit_r>(std::min(top2, leaf_end - 1), q.r) : -1;
    const std::int64_t inner_first = multiple_at_least<unit_r>(leaf_end, q.r);
    if constexpr (mode == pass::find_max) {
      if (leaf_top >= 0 && total + p1 + leaf_top > q.max_total) {
        q.max_total = static_cast<int>(total + p1 + leaf_top);
      }
      for (std::int64_t p2 = top2; !last && p2 >= inner_first; p2 -= q.r) {
        const int t = static_cast<int>(total + p1 + p2);
        const placement_sums next = grown(sums, w, p1, static_cast<int>(p2));
        const bool class1_next =
            class1_allowed && allowed_after(q.prior[b] + p1 + p2, q.m, q.r).class1;
        if (t + bound_after<unit_r>(q, b, next.placed1, next.units2, class1_next) > q.max_total) {
          place_bin<mode, unit_r>(q, b + 1, next, t, class1_next);
        }
      }
    } else {
      q.current.p1[b] = p1;
      const std::int64_t need = static_cast<std::int64_t>(q.max_total) - total - p1;
      if (need >= 0 && need <= leaf_top && is_multiple<unit_r>(need, q.r)) {
        const int p2 = static_cast<int>(need);
        q.current.p2[b] = p2;
        // A candidate fills no bin past m, places class 2 in whole items
        // and offers no more than the demand: the scores divide by what
        // the bins and the demand allow.
        assert(q.prior[b] + p1 + p2 <= q.m && "a bin holds at most m units");
        assert(p2 % q.r == 0 && "class-2 units come in whole items of r");
        assert(sums.placed1 + p1 <= q.d1 && "no more class-1 items placed than offered");
        q.visit(q.current, grown(sums, w, p1, p2));
      }
      for (std::int64_t p2 = inner_first; !last && p2 <= top2; p2 += q.r) {
        const int t = static_cast<int>(total + p1 + p2);
        const placement_sums next = grown(sums, w, p1, static_cast<int>(p2));
        const bool class1_next =
            class1_allowed && allowed_after(q.prior[b] + p1 + p2, q.m, q.r).class1;
        if (t + bound_after<unit_r>(q, b, next.placed1, next.units2, class1_next) >= q.max_total) {
          q.current.p2[b] = static_cast<int>(p2);
          place_bin<mode, unit_r>(q, b + 1, next, t, class1_next);
        }
      }
    }
  }
  if constexpr (mode == pass::collect) {
    q.current.p1[b] = 0;
    q.current.p2[b] = 0;
  }
}

}  // namespace

int visit_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                     candidate_visit visit) {
  assert(profile.bin_count >= 1 && profile.bin_count <= bin_count_max);
  search q{visit};
  q.bin_count = profile.bin_count;
  for (int b = 0; b < bin_count_max; ++b) {
    q.prior[b] = b < q.bin_count ? prior_content(s, profile, b) : 0;
    // Admission keeps every prior fill within capacity, so the all-zero
    // placement is feasible.
    assert(q.prior[b] <= m);
  }
  q.m = m;
  q.r = r;
  q.d1 = s.d1;
  q.units2_limit = static_cast<std::int64_t>(r) * s.d2;
  for (int b = bin_count_max - 1; b >= 0; --b) {
    const bool later = b + 1 < q.bin_count;
    const std::int64_t room = later ? q.m - q.prior[b + 1] : 0;
    q.room_after[b] = (later ? q.room_after[b + 1] : 0) + room;
    q.class2_room_after[b] = (later ? q.class2_room_after[b + 1] : 0) + room / r * r;
  }
  // The all-zero placement is feasible, so the maximum is at least 0.
  q.max_total = 0;
  const placement_sums none{0, 0, 0, 0};
  if (r == 1) {
    place_bin<pass::find_max, true>(q, 0, none, 0, true);
    place_bin<pass::collect, true>(q, 0, none, 0, true);
  } else {
    place_bin<pass::find_max, false>(q, 0, none, 0, true);
    place_bin<pass::collect, false>(q, 0, none, 0, true);
  }
  return q.max_total;
}

void find_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                     std::vector<placement>& candidates) {
  candidates.clear();
  visit_candidates(s, m, r, profile,
                   [&](const placement& p, const placement_sums&) { candidates.push_back(p); });
}

char* put_candidate_line(char* out, const placement& p, int bin_count) {
  for (int b = 0; b < bin_count; ++b) {
    out = put_int(out, p.p1[b]);
    *out++ = ',';
    out = put_int(out, p.p2[b]);
    *out++ = b + 1 == bin_count ? '\n' : ',';
  }
  return out;
}

}  // namespace fairpack
