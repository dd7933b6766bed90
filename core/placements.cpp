// The feasibility test and the pruned search for maximum-fill placements.
#include "placements.h"

#include <cassert>
#include <cstdint>

#include "profile.h"
#include "text.h"

namespace fairpack {

int prior_content(const scenario& s, const variant_profile& profile, int bin) {
  switch (profile.bin_feed) {
    case bin_feed_rule::pair_per_bin:
      return bin < profile.occupied_bins ? s.o1[bin] + s.o2[bin] : 0;
    case bin_feed_rule::second_pair_first_bin:
      return bin == 0 ? s.o1[1] + s.o2[1] : 0;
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
  // Formed in 64 bits so that no m and r overflow; equal to (m - r) + 1
  // wherever that fits 32 bits.
  const std::int64_t class2_room = (static_cast<std::int64_t>(m) - r) + 1;
  for (int b = 0; b + 1 < k; ++b) {
    int later_any = 0;
    int later_class1 = 0;
    for (int c = b + 1; c < k; ++c) {
      later_any += p.p1[c] + p.p2[c];
      later_class1 += p.p1[c];
    }
    if (fill[b] < class2_room && later_any > 0) return false;
    if (fill[b] < m && later_class1 > 0) return false;
  }
  return true;
}

namespace {

// The search's fixed inputs and its output list.
struct search {
  int prior[bin_count_max];
  int bin_count;
  int m;
  int r;
  std::int64_t class2_room;   // a bin with fill below this has room for a class-2 item
  int d1;
  std::int64_t units2_limit;  // r * d2: class-2 units the demand allows
  int max_total;
  placement current;
  std::vector<placement>* out;
};

// Keeps the current placement if it reaches the highest total seen so far;
// a higher total discards what was kept. The all-zero placement comes first
// in walk order, so the list is never left empty.
void offer(search& q, int total) {
  if (total > q.max_total) {
    q.max_total = total;
    q.out->clear();
  }
  if (total == q.max_total) q.out->push_back(q.current);
}

// Chooses bin b's values in walk order. Reaching bin b means every earlier
// bin is left without room for a class-2 item; class1_allowed tells whether
// every earlier bin is also full.
void place_bin(search& q, int b, int placed1, int units2, int total, bool class1_allowed) {
  const int room = q.m - q.prior[b];
  const int p1_max = class1_allowed ? (room < q.d1 - placed1 ? room : q.d1 - placed1) : 0;
  for (int p1 = 0; p1 <= p1_max; ++p1) {
    // 64-bit steps: with a huge r the step past the last value must not
    // overflow.
    for (std::int64_t step2 = 0; step2 <= room - p1 && units2 + step2 <= q.units2_limit;
         step2 += q.r) {
      const int p2 = static_cast<int>(step2);
      q.current.p1[b] = p1;
      q.current.p2[b] = p2;
      const int fill = q.prior[b] + p1 + p2;
      const int t = total + p1 + p2;
      if (b + 1 >= q.bin_count || b + 1 >= bin_count_max || fill < q.class2_room) {
        // Later bins receive nothing: the last bin, or this one still has room.
        offer(q, t);
      } else {
        place_bin(q, b + 1, placed1 + p1, units2 + p2, t, class1_allowed && fill >= q.m);
      }
    }
  }
  q.current.p1[b] = 0;
  q.current.p2[b] = 0;
}

}  // namespace

void find_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                     std::vector<placement>& candidates) {
  assert(profile.bin_count >= 1 && profile.bin_count <= bin_count_max);
  search q;
  q.bin_count = profile.bin_count;
  for (int b = 0; b < bin_count_max; ++b) {
    q.prior[b] = b < q.bin_count ? prior_content(s, profile, b) : 0;
    // Admission keeps every prior fill within capacity, so the all-zero
    // placement is feasible.
    assert(q.prior[b] <= m);
  }
  q.m = m;
  q.r = r;
  q.class2_room = (static_cast<std::int64_t>(m) - r) + 1;
  q.d1 = s.d1;
  q.units2_limit = static_cast<std::int64_t>(r) * s.d2;
  q.max_total = 0;
  q.out = &candidates;
  candidates.clear();
  place_bin(q, 0, 0, 0, 0, true);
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
