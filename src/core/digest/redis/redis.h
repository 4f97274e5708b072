#pragma once
// Fixed data of a Redis command digester: the command table, a lower-casing text replacer and the
// process-wide flag word. Nothing in this agent decodes Redis traffic; the Redis digest level of
// the query metrics writes the flag word.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zr::core::digest::redis {

using DigestFlags = uint32_t;

// Subcommand names accepted as a command's first argument (each mapped to 1).
using redisSubcmdType = std::unordered_map<std::string, int>;

inline constexpr uint32_t kNoBound = 0xFFFFFFFF;

struct redisCmdType {
  std::optional<redisSubcmdType> subCmd;
  uint32_t minArgs = 0;                    // arguments after the command name
  uint32_t maxArgs = 0;                    // kNoBound: no upper bound
  std::optional<std::vector<int>> digest;  // argument positions, counted from 0
};

using redisCmdMapType = std::unordered_map<std::string, redisCmdType>;

// Replaces single bytes by texts, as built from (old, new) pairs of one-byte olds.
class ByteReplacer {
 public:
  explicit ByteReplacer(const std::vector<std::pair<char, std::string>>& pairs);
  std::string Replace(std::string_view s) const;

 private:
  std::array<std::optional<std::string>, 256> to_{};
};

extern std::atomic<DigestFlags> redisDigestFlags;
extern const ByteReplacer lowerCaser;
extern const redisCmdMapType digestCommands;

// Atomic store into redisDigestFlags.
void SetDigestFlags(DigestFlags flags);
// SetDigestFlags(1).
void ResetDigestFlags();

}  // namespace zr::core::digest::redis
