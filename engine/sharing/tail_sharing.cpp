// The tails of one demand pair, with the grouped candidates they are
// selected from, and the lines formed from them.
#include "tail_sharing.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "params.h"
#include "placements.h"
#include "profile.h"
#include "stop.h"

namespace fairpack {

namespace {

std::size_t groups_bytes(const candidate_groups& g) {
  return g.groups.capacity() * sizeof(candidate_group) + g.keys.capacity() * sizeof(group_key) +
         g.index.capacity() * sizeof(int) + g.tail_start.capacity() * sizeof(std::uint32_t) +
         g.tail_length.capacity() * sizeof(std::uint16_t) + g.tail_text.capacity() +
         (g.unit.reach.capacity() + g.unit.counts.capacity() + g.unit.order.capacity()) *
             sizeof(std::uint64_t) +
         unit_table_bytes(g.table);
}

// What a copy of g holds (copy_groups): its keys, its groups and the room
// of their remembered tails, none of g's scratch.
std::size_t copied_bytes(const candidate_groups& g) {
  return g.keys.size() * sizeof(group_key) + g.groups.size() * sizeof(candidate_group) +
         2 * g.groups.size() * (sizeof(std::uint32_t) + sizeof(std::uint16_t)) +
         candidate_groups::remembered_tail_bytes;
}

}  // namespace

shared_groups::shared_groups(std::size_t fill_vectors, std::size_t columns, std::size_t budget)
    : columns_(columns), budget_(budget) {
  const std::size_t places = fill_vectors * columns_;
  const std::size_t table = places * sizeof(std::atomic<candidate_groups*>);
  // The places take an eighth of the budget at most: the groups are what
  // it is for.
  if (places == 0 || table > budget / 8) return;
  // Without memory for the table the workers keep their groups each its
  // own, as they would without it.
  try {
    places_ = std::vector<std::atomic<candidate_groups*>>(places);
  } catch (const std::bad_alloc&) {
    return;
  }
  used_.store(table);
}

shared_groups::~shared_groups() {
  for (std::atomic<candidate_groups*>& place : places_) delete place.load();
}

const candidate_groups* shared_groups::find(std::size_t id, std::size_t column) const {
  if (column >= columns_) return nullptr;
  return places_[id * columns_ + column].load(std::memory_order_acquire);
}

const candidate_groups* shared_groups::keep(std::size_t id, std::size_t column,
                                            const candidate_groups& groups) {
  if (column >= columns_) return nullptr;
  // What the copy holds, not the groups it is made from, whose scratch
  // keeps the room of the largest search it has served.
  const std::size_t cost = copied_bytes(groups) + sizeof(candidate_groups);
  if (used_.fetch_add(cost) + cost > budget_) {
    used_.fetch_sub(cost);
    return nullptr;
  }
  auto kept = std::make_unique<candidate_groups>();
  copy_groups(groups, *kept);
  kept->read_at_once = true;
  std::atomic<candidate_groups*>& at = places_[id * columns_ + column];
  candidate_groups* none = nullptr;
  if (at.compare_exchange_strong(none, kept.get(), std::memory_order_acq_rel)) {
    return kept.release();
  }
  // Another worker kept the same groups first.
  used_.fetch_sub(cost);
  return none;
}

tail_evaluator::tail_evaluator(const shared_fills& shared, const run_params& params,
                               const variant_profile& profile, const sharing_budgets& budgets,
                               shared_groups* saturated)
    : shared_(shared),
      params_(params),
      profile_(profile),
      budgets_(budgets),
      saturated_(saturated != nullptr && saturated->usable() ? saturated : nullptr) {
  allocation_point();
  if (shared_.numbered()) {
    slots_.resize(shared_.fill_count());
    for (std::size_t id = 0; id < slots_.size(); ++id) {
      slots_[id].free_room = free_room(shared_.representative(id), params_.m, profile_);
    }
  } else {
    cache_.resize(budgets_.tail_cache_entries > 0 ? budgets_.tail_cache_entries : 1);
  }
}

const candidate_groups* tail_evaluator::groups_for(group_slot* slot, const scenario& s) {
  if (slot == nullptr) {
    if (!group_candidates(s, params_.m, params_.r, profile_, scratch_)) return nullptr;
    return &scratch_;
  }
  // Offering more class-1 items than the free room, or class-2 items whose
  // units reach it, leaves every bound of the search slack.
  const std::int64_t room = slot->free_room;
  scenario clamped = s;
  clamped.d1 = s.d1 < room ? s.d1 : static_cast<int>(room);
  if (static_cast<std::int64_t>(s.d2) * params_.r >= room) {
    clamped.d2 = static_cast<int>((room + params_.r - 1) / params_.r);
  }
  held_groups* held = slot->held.get();
  if (held != nullptr && held->d1 == clamped.d1 && held->d2 == clamped.d2) return &held->groups;
  const bool saturated = clamped.d1 == room;
  const std::size_t column = static_cast<std::size_t>(clamped.d2);
  // The groups of a saturated demand are kept for every worker, or by this
  // evaluator; else built, and offered for every worker first.
  const auto id = static_cast<std::size_t>(slot - slots_.data());
  const bool shareable = saturated && saturated_ != nullptr;
  if (shareable) {
    if (const candidate_groups* kept = saturated_->find(id, column)) return kept;
  }
  if (saturated && held != nullptr && column < held->saturated.size() &&
      held->saturated[column] != nullptr) {
    return held->saturated[column].get();
  }
  if (!group_candidates(clamped, params_.m, params_.r, profile_, scratch_)) return nullptr;
  if (shareable) {
    const candidate_groups* kept = saturated_->keep(id, column, scratch_);
    if (kept != nullptr) return kept;
  }
  // Built in the scratch groups, then kept by the slot when the cache stays
  // within its budget (the buffers trade places, so nothing is copied);
  // otherwise the slot lets go of what it held.
  const std::size_t bytes = groups_bytes(scratch_);
  const std::size_t held_cost = held == nullptr ? sizeof(held_groups) : 0;
  if (saturated) {
    const std::size_t columns = held == nullptr ? 0 : held->saturated.size();
    const std::size_t growth =
        column >= columns ? (column + 1 - columns) * sizeof(held->saturated[0]) : 0;
    if (cached_group_bytes_ + held_cost + growth + sizeof(candidate_groups) + bytes <=
        budgets_.group_cache_bytes) {
      if (held == nullptr) held = (slot->held = std::make_unique<held_groups>()).get();
      if (growth != 0) held->saturated.resize(column + 1);
      // Copied, not traded: the scratch keeps its buffers for the next
      // search, and the copy needs none of them.
      std::unique_ptr<candidate_groups>& kept = held->saturated[column];
      kept = std::make_unique<candidate_groups>();
      copy_groups(scratch_, *kept);
      cached_group_bytes_ += held_cost + growth + sizeof(candidate_groups) + groups_bytes(*kept);
      return kept.get();
    }
  }
  const std::size_t held_bytes = held == nullptr ? 0 : held->bytes;
  if (cached_group_bytes_ + held_cost - held_bytes + bytes <= budgets_.group_cache_bytes) {
    if (held == nullptr) held = (slot->held = std::make_unique<held_groups>()).get();
    std::swap(held->groups, scratch_);
    cached_group_bytes_ = cached_group_bytes_ + held_cost - held_bytes + bytes;
    held->bytes = bytes;
    held->d1 = clamped.d1;
    held->d2 = clamped.d2;
    return &held->groups;
  }
  if (held != nullptr && held->bytes != 0) {
    cached_group_bytes_ -= held->bytes;
    held->groups = candidate_groups{};
    held->bytes = 0;
  }
  if (held != nullptr) {
    held->d1 = -1;
    held->d2 = -1;
  }
  return &scratch_;
}

char* tail_evaluator::evaluate(const scenario& representative, group_slot* slot, char* out) {
  scenario s = representative;
  s.d1 = d1_;
  s.d2 = d2_;
  const candidate_groups* groups = groups_for(slot, s);
  if (groups == nullptr) return nullptr;
  // The demand fields lead the tail: both are the same for every state
  // that shares the fill vector.
  char* text = put_demand_prefix(out, s);
  return select_groups_and_put_tail(text, s, params_, profile_, *groups, selection_scratch_);
}

char* tail_evaluator::evaluate_unit(int id, char* out) {
  scenario s = shared_.representative(static_cast<std::size_t>(id));
  s.d1 = d1_;
  s.d2 = d2_;
  char* text = put_demand_prefix(out, s);
  return select_unit_groups_and_put_tail(text, s, params_, profile_,
                                         shared_.unit_table_of(id, d1_, d2_));
}

bool tail_evaluator::start_demand(int d1, int d2, demand_tails& out) {
  d1_ = d1;
  d2_ = d2;
  ++demand_serial_;
  if (!shared_.numbered()) return true;
  std::vector<char>& text = out.text;
  out.start.resize(slots_.size() + 1);
  // Room for the longest tail of each is kept ahead: the text grows only
  // when a tail could overrun it.
  std::size_t used = 0;
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    out.start[id] = used;
    if (text.size() < used + shared_.line_room())
      text.resize(std::max(2 * text.size(), used + shared_.line_room()));
    char* at = text.data() + used;
    char* end = shared_.has_unit_tables() ? evaluate_unit(static_cast<int>(id), at)
                                          : evaluate(shared_.representative(id), &slots_[id], at);
    if (end == nullptr) return false;
    used = static_cast<std::size_t>(end - text.data());
  }
  out.start[slots_.size()] = used;
  if (text.size() < used + short_copy) text.resize(used + short_copy);  // for fixed-size copies
  return true;
}

bool tail_evaluator::tail_of_state(const scenario& s, tail_text& tail) {
  const fill_vector f = fills_of(s, profile_);
  cached_tail& entry = cache_[hash_of(f) % cache_.size()];
  if (entry.demand_serial != demand_serial_ || entry.fills != f) {
    char* end = evaluate(s, nullptr, entry.text);
    if (end == nullptr) {
      entry.demand_serial = 0;
      return false;
    }
    entry.fills = f;
    entry.demand_serial = demand_serial_;
    entry.length = static_cast<std::size_t>(end - entry.text);
  }
  tail = {entry.text, entry.length};
  return true;
}

char* tail_evaluator::put_tail_of(const scenario& s, char* out) {
  d1_ = s.d1;
  d2_ = s.d2;
  ++demand_serial_;
  if (!shared_.numbered()) return evaluate(s, nullptr, out);
  const int id = shared_.id_of(s, profile_);
  if (shared_.has_unit_tables()) return evaluate_unit(id, out);
  return evaluate(shared_.representative(static_cast<std::size_t>(id)),
                  &slots_[static_cast<std::size_t>(id)], out);
}

char* put_listed_lines(char* out, const char* limit, const shared_fills& shared,
                       const demand_tails& tails, std::size_t& next, std::size_t last) {
  const char* prefixes = shared.prefixes().data();
  const std::uint32_t* ends = shared.prefix_end().data();
  const int* ids = shared.fill_ids().data();
  const std::size_t count = std::min(last, shared.fill_ids().size());
  // Held in locals: the lines written cannot then be taken to change them.
  const char* text = tails.text.data();
  const std::size_t* start = tails.start.data();
  std::size_t i = next;
  std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
  const std::size_t room = shared.line_room();
  for (; i < count && out + room <= limit; ++i) {
    const std::size_t id = static_cast<std::size_t>(ids[i]);
    const tail_text tail{text + start[id], start[id + 1] - start[id]};
    out = put_result_line(out, prefixes + begin, ends[i] - begin, tail);
    begin = ends[i];
  }
  next = i;
  return out;
}

}  // namespace fairpack
