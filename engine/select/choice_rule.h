// The choice rule: which of a scenario's maximum-fill placements its line
// shows. Every path that chooses (the candidates kept or searched again,
// their groups, the unit tables, --explain) offers its candidates to this
// one object and reads its verdict. The unit tables alone narrow their
// groups first, to the one the best pass would take (the highest
// totalfairness, the first in walk order), and offer it; the exhaustive
// comparisons hold them to the other paths.
//
// The rule, in two passes over the candidates:
// - the best: the highest totalfairness; an equal one wins with a strictly
//   lower meanpos; the first such in walk order (offered in walk order, a
//   later equal candidate does not replace it). The best starts at
//   totalfairness 0 and meanpos 10000, so a candidate whose totalfairness
//   is below 0 (an omega outside 0..1) or a NaN is never taken;
// - the alternative: within epsilon of the best's totalfairness (the
//   difference rounded in single precision, a margin of 1e-9 below it in
//   double precision) and with a strictly lower meanpos than the best;
//   of those, the run's alternative_rule takes one (alternative_rules.h): by default
//   the last in walk order.
// The line shows the alternative when one is taken, else the best, else
// (no candidate taken) the scenario's first candidate.
//
// The rule also says what the choice costs and gives up (--tradeoff): the
// best's scores, and the least epsilon at which an alternative is taken.
// The tolerance test passes more candidates as epsilon grows, and more of
// them the higher a candidate's totalfairness, so that least epsilon is
// the one of the fairest cheaper candidate alone: the alternative pass
// keeps its totalfairness as it goes.
#pragma once

#include <cstdint>
#include <limits>

#include "columns.h"
#include "params.h"

namespace fairpack {

// Reset values of the best record at the start of every scenario.
constexpr float best_totalfairness_reset = 0.0f;
constexpr float best_meanpos_reset = 10000.0f;
// Margin below the tolerance threshold, subtracted in double precision.
constexpr double tolerance_margin = 1e-9;

enum class best_copy { none, new_best, tie };

// The tolerance test: whether a candidate of this totalfairness lies within
// epsilon of the best's (the difference rounded in single precision, the
// margin subtracted in double precision).
inline bool within_tolerance(float best_totalfairness, float epsilon, float totalfairness) {
  const float lowest = best_totalfairness - epsilon;
  const double threshold = static_cast<double>(lowest) - tolerance_margin;
  return static_cast<double>(totalfairness) > threshold;
}

// The least single-precision epsilon at which the tolerance test passes a
// candidate of this totalfairness against the best's; a NaN when none
// does (a NaN totalfairness, or one no threshold lies below).
float least_passing_epsilon(float best_totalfairness, float totalfairness);

// What the line shows.
enum class shown_choice { alternative, best, first_candidate };

class choice_rule {
 public:
  explicit choice_rule(float epsilon, alternative_rule rule = default_alternative_rule)
      : epsilon_(epsilon), rule_(rule), last_of_equals_(rule_takes_last_of_equals(rule)) {}

  // The best pass, offered in walk order: whether the candidate is the
  // best now, and by which step (a higher totalfairness, or a tie broken
  // by meanpos). A NaN on either side fails both steps.
  best_copy offer_best(float totalfairness, float meanpos) {
    best_copy copied = best_copy::none;
    if (totalfairness > best_tf_) {
      copied = best_copy::new_best;
    } else if (totalfairness == best_tf_ && meanpos < best_mp_) {
      copied = best_copy::tie;
    }
    if (copied != best_copy::none) {
      best_tf_ = totalfairness;
      best_mp_ = meanpos;
      best_taken_ = true;
    }
    return copied;
  }

  // The alternative pass, once the best pass is over, in any order: order
  // is the candidate's place in walk order. Whether it is the alternative
  // now.
  bool offer_alternative(float totalfairness, float meanpos, std::int64_t order) {
    // The fairest of the cheaper candidates, whatever epsilon: a NaN fails
    // the comparison, as it fails every tolerance test.
    if (meanpos < best_mp_ && totalfairness > cheaper_tf_) cheaper_tf_ = totalfairness;
    if (!acceptable(totalfairness, meanpos)) return false;
    if (alternative_taken() && !preferred(totalfairness, meanpos, order)) return false;
    alternative_order_ = order;
    alternative_tf_ = totalfairness;
    alternative_mp_ = meanpos;
    return true;
  }

  // Of equal candidates (the members of a group share their scores), the
  // one the alternative pass takes: the last in walk order, or the first.
  bool takes_last_of_equals() const { return last_of_equals_; }

  // Whether a candidate of this meanpos could be the alternative at all
  // (it must be cheaper than the best): a path whose candidates share one
  // meanpos skips its alternative pass when none can.
  bool alternative_possible(float meanpos) const { return meanpos < best_mp_; }

  bool best_taken() const { return best_taken_; }
  bool alternative_taken() const { return alternative_order_ >= 0; }
  shown_choice shown() const {
    if (alternative_taken()) return shown_choice::alternative;
    return best_taken_ ? shown_choice::best : shown_choice::first_candidate;
  }
  float best_totalfairness() const { return best_tf_; }
  float best_meanpos() const { return best_mp_; }

  // Once the alternative pass has seen every candidate cheaper than the
  // best (or, with none cheaper, any of them): the trade-off of the choice.
  // The least epsilon depends neither on the run's epsilon nor on its rule.
  tradeoff_values tradeoff() const {
    const bool cheaper = cheaper_tf_ > -std::numeric_limits<float>::infinity();
    return {best_taken_, best_mp_, best_tf_,
            cheaper ? least_passing_epsilon(best_tf_, cheaper_tf_)
                    : std::numeric_limits<float>::quiet_NaN()};
  }

 private:
  bool acceptable(float totalfairness, float meanpos) const {
    if (!within_tolerance(best_tf_, epsilon_, totalfairness)) return false;
    return meanpos < best_mp_;
  }

  // Whether an acceptable candidate replaces the alternative taken so far.
  // Neither score of an acceptable candidate is a NaN.
  bool preferred(float totalfairness, float meanpos, std::int64_t order) const {
    return rule_prefers(rule_, {totalfairness, meanpos, order},
                        {alternative_tf_, alternative_mp_, alternative_order_});
  }

  float epsilon_;
  alternative_rule rule_;
  bool last_of_equals_;
  float alternative_tf_ = 0.0f;
  float alternative_mp_ = 0.0f;
  float best_tf_ = best_totalfairness_reset;
  float best_mp_ = best_meanpos_reset;
  bool best_taken_ = false;
  std::int64_t alternative_order_ = -1;
  // The highest totalfairness of a candidate cheaper than the best, offered
  // to the alternative pass; -inf for none.
  float cheaper_tf_ = -std::numeric_limits<float>::infinity();
};

}  // namespace fairpack
