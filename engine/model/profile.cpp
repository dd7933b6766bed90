// What a profile says of its programs in words.
#include "profile.h"

namespace fairpack {

std::string scenario_fields(const variant_profile& profile) {
  std::string fields;
  for (int j = 1; j <= profile.occupied_bins; ++j) {
    fields += "o1[" + std::to_string(j) + "],o2[" + std::to_string(j) + "],";
  }
  return fields + "d1,d2";
}

}  // namespace fairpack
