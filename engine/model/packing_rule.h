// The packing-order rule, which every walk of the system applies: to the
// occupancy pairs of a scenario (admission), to the bins after a placement
// (feasibility), and as the searches of states and placements cut their
// branches. A later bin holds anything only when no earlier bin has room
// left for a class-2 item, and class-1 units only when every earlier bin is
// full.
#pragma once

#include <cstdint>

namespace fairpack {

// A bin (or pair) whose fill is below this has room for a class-2 item:
// (m - r) + 1, formed in 64 bits so that no m and r overflow. When r is
// greater than m it is 0 or less, and no fill is below it.
constexpr std::int64_t class2_room_threshold(int m, int r) {
  return (static_cast<std::int64_t>(m) - r) + 1;
}

// The class-2 units that a bin of this fill can take and still have room
// for a class-2 item afterwards are those below this bound: a placement
// that leaves the bin so must end there.
constexpr std::int64_t class2_units_keeping_room(std::int64_t fill, int m, int r) {
  return class2_room_threshold(m, r) - fill;
}

// What the bins after a bin of this fill may hold.
struct allowed_after_fill {
  bool any;     // anything: the bin has no room left for a class-2 item
  bool class1;  // class-1 units: the bin is full
};
constexpr allowed_after_fill allowed_after(std::int64_t fill, int m, int r) {
  return {fill >= class2_room_threshold(m, r), fill >= m};
}

// The part of the rule a bin of this fill breaks, given what the bins after
// it hold (later_any units, later_class1 of them class-1).
enum class packing_break {
  none,
  class2_room_before,  // room for a class-2 item, and a later bin holds units
  class1_room_before,  // room for a class-1 item, and a later bin holds class-1 units
};
constexpr packing_break packing_order_break(std::int64_t fill, std::int64_t later_any,
                                            std::int64_t later_class1, int m, int r) {
  const allowed_after_fill allowed = allowed_after(fill, m, r);
  if (!allowed.any && later_any > 0) return packing_break::class2_room_before;
  if (!allowed.class1 && later_class1 > 0) return packing_break::class1_room_before;
  return packing_break::none;
}

}  // namespace fairpack
