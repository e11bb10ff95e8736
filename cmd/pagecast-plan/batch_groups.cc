/*
 * Splits the entries into groups in one pass, comparing each input file only with the one before
 * it.
 */
#include "cmd/pagecast-plan/batch_groups.h"

#include <string>

namespace pagecast::plan {

std::vector<std::vector<size_t>> BatchGroups(const drawio::Plan& plan,
                                             const std::vector<size_t>& entries,
                                             bool onePerPage) {
  std::vector<std::vector<size_t>> groups;
  std::string lastInput;
  for (size_t i : entries) {
    std::string input = plan.PageAt(i).InputFile;
    // Files a, a, b, a give three groups: a file that comes back later starts a new one.
    if (onePerPage || groups.empty() || input != lastInput) {
      groups.emplace_back();
    }
    groups.back().push_back(i);
    lastInput = std::move(input);
  }
  return groups;
}

}  // namespace pagecast::plan
