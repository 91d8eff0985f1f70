#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their
// precedence: a prerelease comes before its release, prerelease identifiers
// compare one by one (numbers numerically and before words), build metadata
// is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::updater {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::string build;

  std::string to_string() const;
};

// Nothing when the text is not a semantic version. One leading "v" is
// allowed ("v2.0.6"), as release tags often carry it.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a precedes, equals or follows b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace fw::updater
