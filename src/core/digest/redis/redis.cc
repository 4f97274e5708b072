/*
 * Holds the fixed data of a Redis command digester: a process-wide atomic flag word, a
 * byte-to-text replacer set up to lower-case ASCII letters, and a command table keyed by
 * lower-case command name. All three globals are set up during this file's dynamic initialisation,
 * in the order they are defined. The flag word starts at 0 through constant initialisation and is
 * then set to 1 through ResetDigestFlags, after which the replacer and the table are built. Each
 * table row gives the subcommand names it accepts, the bounds on the argument count after the
 * command name, and optionally a list of argument positions. After start-up only the flag word
 * changes, through SetDigestFlags.
 */
#include "core/digest/redis/redis.h"

namespace zr::core::digest::redis {

// The word is constant-initialised to 0, so it has a defined value before any dynamic initialiser
// runs. The start-up in this file then sets it to 1.
std::atomic<DigestFlags> redisDigestFlags{0};

// This is a plain store with the default sequentially consistent ordering. The previous value is
// replaced outright, not merged with the new flags.
void SetDigestFlags(DigestFlags flags) { redisDigestFlags.store(flags); }

// The value 1 is also what the start-up stores, so after a reset the word reads the same as it did
// at start.
void ResetDigestFlags() { SetDigestFlags(1); }

// Fills the 256-entry table, which is indexed by byte value. Bytes that appear in no pair keep an
// empty optional and are copied through unchanged by Replace.
ByteReplacer::ByteReplacer(const std::vector<std::pair<char, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    // The cast to unsigned char maps bytes 0x80 to 0xFF onto indices 128 to 255. Indexing with a
    // plain char would give a negative index on platforms where char is signed.
    auto& slot = to_[static_cast<unsigned char>(from)];
    // This tests whether the slot is engaged, not whether its text is empty. So a pair whose new
    // text is empty also claims the slot, and Replace then drops that byte. For the pairs
    // ('A',"x") and ('A',"y"), the slot keeps "x".
    if (!slot) slot = to;  // the first pair for a byte wins
  }
}

// Builds a new string in one pass. Each byte is looked up by its unsigned value and is either
// replaced by its whole text or copied unchanged. With lowerCaser, "HGETALL Key-Ä" becomes
// "hgetall key-Ä": the bytes of Ä lie above 0x7F, outside 'A'..'Z', so they pass through.
std::string ByteReplacer::Replace(std::string_view s) const {
  std::string out;
  // The reservation is exact when every replacement is one byte long, as with lowerCaser. Longer
  // replacement texts make the string grow past it.
  out.reserve(s.size());
  for (char c : s) {
    const auto& slot = to_[static_cast<unsigned char>(c)];
    if (slot) {
      out += *slot;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The package start-up, in order: the flag word, the replacer, the command table. They are
// defined in this order in this file, so they are initialised in this order.
const bool flagsReset = (ResetDigestFlags(), true);

// Builds the 26 pairs 'A'→"a" through 'Z'→"z" for lowerCaser. No other byte gets a pair, so
// digits, punctuation and non-ASCII bytes are left as they are.
std::vector<std::pair<char, std::string>> lowerPairs() {
  std::vector<std::pair<char, std::string>> pairs;
  // Adding 32 moves an ASCII capital to its small letter: 'A' is 65, and 65 + 32 = 97 is 'a'. The
  // loop stops after 'Z' because 'Z' + 1 still fits in a char.
  for (char c = 'A'; c <= 'Z'; ++c) pairs.emplace_back(c, std::string(1, static_cast<char>(c + 32)));
  return pairs;
}

// Returns the table by value. Within this file only the initialiser of digestCommands calls it, so
// the map is built once, at start-up. Each row reads {subcommands, minArgs, maxArgs, digest
// positions}. For example, "set" takes 2 to 5 arguments after its name and lists positions 0, 2
// and 4, while "auth" takes exactly one argument and lists none.
redisCmdMapType buildCommands() {
  // Keys are lower-case, and std::string keys compare byte by byte, so a lookup of "GET" finds no
  // row until lowerCaser has turned it into "get". A maxArgs of kNoBound leaves the count open
  // above minArgs; "del", for instance, accepts one argument or more. Wherever a digest list holds
  // -1, it holds that value alone, never alongside positions.
  return redisCmdMapType{
      {"append", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"auth", {std::nullopt, 1, 1, std::nullopt}},
      {"bgrewriteaof", {std::nullopt, 0, 0, std::nullopt}},
      {"bgsave", {std::nullopt, 0, 0, std::nullopt}},
      {"bitcount", {std::nullopt, 1, 3, std::vector<int>{0}}},
      {"bitop", {std::nullopt, 3, kNoBound, std::vector<int>{0, 1, 2, 3}}},
      {"bitpos", {std::nullopt, 2, 4, std::vector<int>{0}}},
      {"blpop", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"brpop", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"brpoplpush", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"client",
       {redisSubcmdType{{"getname", 1}, {"kill", 1}, {"list", 1}, {"pause", 1}, {"setname", 1}}, 0, kNoBound,
        std::vector<int>{0}}},
      {"cluster", {redisSubcmdType{{"slots", 1}}, 0, 0, std::nullopt}},
      {"command", {redisSubcmdType{{"count", 1}, {"getkeys", 1}, {"info", 1}, {"", 1}}, 0, kNoBound, std::nullopt}},
      {"config",
       {redisSubcmdType{{"get", 1}, {"resetstat", 1}, {"rewrite", 1}, {"set", 1}}, 0, kNoBound, std::vector<int>{0}}},
      {"dbsize", {std::nullopt, 0, 0, std::nullopt}},
      {"debug", {redisSubcmdType{{"object", 1}, {"segfault", 1}}, 0, 1, std::vector<int>{-1}}},
      {"decr", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"decrby", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"del", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"discard", {std::nullopt, 0, 0, std::nullopt}},
      {"dump", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"echo", {std::nullopt, 1, 1, std::nullopt}},
      {"eval", {std::nullopt, 2, kNoBound, std::nullopt}},
      {"evalsha", {std::nullopt, 2, kNoBound, std::nullopt}},
      {"exec", {std::nullopt, 0, 0, std::nullopt}},
      {"exists", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"expire", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"expireat", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"flushall", {std::nullopt, 0, 1, std::nullopt}},
      {"flushdb", {std::nullopt, 0, 0, std::nullopt}},
      {"get", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"getbit", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"getrange", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"getset", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"hdel", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"hexists", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"hget", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"hgetall", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"hincrby", {std::nullopt, 3, 3, std::vector<int>{0, 1}}},
      {"hincrbyfloat", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"hkeys", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"hlen", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"hmget", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"hmset", {std::nullopt, 3, kNoBound, std::vector<int>{0, 1, 3, 5}}},
      {"hscan", {std::nullopt, 2, 6, std::vector<int>{0}}},
      {"hset", {std::nullopt, 3, 3, std::vector<int>{0, 1}}},
      {"hsetnx", {std::nullopt, 3, 3, std::vector<int>{0, 1}}},
      {"hvals", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"incr", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"incrby", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"incrbyfloat", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"info", {std::nullopt, 0, 1, std::vector<int>{-1}}},
      {"keys", {std::nullopt, 1, 1, std::nullopt}},
      {"lastsave", {std::nullopt, 0, 0, std::nullopt}},
      {"lindex", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"linsert", {std::nullopt, 4, 4, std::vector<int>{0, 3}}},
      {"llen", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"lpop", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"lpush", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"lpushx", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"lrange", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"lrem", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"lset", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"ltrim", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"mget", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"migrate", {std::nullopt, 5, 7, std::vector<int>{-1}}},
      {"monitor", {std::nullopt, 0, 0, std::nullopt}},
      {"move", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"mset", {std::nullopt, 2, kNoBound, std::vector<int>{0, 2, 4}}},
      {"msetnx", {std::nullopt, 2, kNoBound, std::vector<int>{0, 2, 4}}},
      {"multi", {std::nullopt, 0, 0, std::nullopt}},
      {"object", {redisSubcmdType{{"refcount", 1}, {"encoding", 1}, {"idletime", 1}}, 2, 2, std::vector<int>{-1}}},
      {"persist", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"pexpire", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"pexpireat", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"pfadd", {std::nullopt, 1, kNoBound, std::vector<int>{0}}},
      {"pfcount", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"pfmerge", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"ping", {std::nullopt, 0, 0, std::nullopt}},
      {"psetex", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"psubscribe", {std::nullopt, 1, kNoBound, std::vector<int>{0}}},
      {"pttl", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"publish", {std::nullopt, 2, 2, std::vector<int>{-1}}},
      {"pubsub", {redisSubcmdType{{"channels", 1}, {"numsub", 1}, {"numpat", 1}}, 0, kNoBound, std::nullopt}},
      {"punsubscribe", {std::nullopt, 0, kNoBound, std::vector<int>{0}}},
      {"quit", {std::nullopt, 0, 0, std::nullopt}},
      {"randomkey", {std::nullopt, 0, 0, std::nullopt}},
      {"rename", {std::nullopt, 2, 2, std::vector<int>{0, 1}}},
      {"renamenx", {std::nullopt, 2, 2, std::vector<int>{0, 1}}},
      {"restore", {std::nullopt, 3, 4, std::vector<int>{0}}},
      {"role", {std::nullopt, 0, 0, std::nullopt}},
      {"rpop", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"rpoplpush", {std::nullopt, 2, 2, std::vector<int>{0, 1}}},
      {"rpush", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"rpushx", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"sadd", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"save", {std::nullopt, 0, 0, std::nullopt}},
      {"scan", {std::nullopt, 1, 5, std::vector<int>{1, 3}}},
      {"scard", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"script",
       {redisSubcmdType{{"exists", 1}, {"flush", 1}, {"kill", 1}, {"load", 1}}, 0, kNoBound, std::vector<int>{0}}},
      {"sdiff", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"sdiffstore", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"select", {std::nullopt, 1, 1, std::nullopt}},
      {"set", {std::nullopt, 2, 5, std::vector<int>{0, 2, 4}}},
      {"setbit", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"setex", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"setnx", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"setrange", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"shutdown", {std::nullopt, 0, 1, std::nullopt}},
      {"sinter", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"sinterstore", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"sismember", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"slaveof", {std::nullopt, 2, 2, std::vector<int>{-1}}},
      {"slowlog", {std::nullopt, 1, 2, std::vector<int>{0}}},
      {"smembers", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"smove", {std::nullopt, 3, 3, std::vector<int>{0, 1}}},
      {"sort", {std::nullopt, 1, kNoBound, std::vector<int>{0}}},
      {"spop", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"srandmember", {std::nullopt, 1, 2, std::vector<int>{0}}},
      {"srem", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"sscan", {std::nullopt, 2, 6, std::vector<int>{0}}},
      {"strlen", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"subscribe", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"substr", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"sunion", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"sunionstore", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"sync", {std::nullopt, 0, 0, std::nullopt}},
      {"time", {std::nullopt, 0, 0, std::nullopt}},
      {"ttl", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"type", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"unsubscribe", {std::nullopt, 0, kNoBound, std::vector<int>{0}}},
      {"unwatch", {std::nullopt, 0, 0, std::nullopt}},
      {"watch", {std::nullopt, 1, kNoBound, std::vector<int>{0, 1, 2}}},
      {"zadd", {std::nullopt, 3, kNoBound, std::vector<int>{0}}},
      {"zcard", {std::nullopt, 1, 1, std::vector<int>{-1}}},
      {"zcount", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zincrby", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zinterstore", {std::nullopt, 3, kNoBound, std::vector<int>{0, 2, 3}}},
      {"zlexcount", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zrange", {std::nullopt, 3, 4, std::vector<int>{0}}},
      {"zrangebylex", {std::nullopt, 3, 6, std::vector<int>{0}}},
      {"zrangebyscore", {std::nullopt, 3, 7, std::vector<int>{0, 3, 4}}},
      {"zrank", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"zrem", {std::nullopt, 2, kNoBound, std::vector<int>{0}}},
      {"zremrangebylex", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zremrangebyrank", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zremrangebyscore", {std::nullopt, 3, 3, std::vector<int>{0}}},
      {"zrevrange", {std::nullopt, 3, 4, std::vector<int>{0}}},
      {"zrevrangebylex", {std::nullopt, 3, 6, std::vector<int>{0}}},
      {"zrevrangebyscore", {std::nullopt, 3, 7, std::vector<int>{0, 3, 4}}},
      {"zrevrank", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"zscan", {std::nullopt, 2, 6, std::vector<int>{0}}},
      {"zscore", {std::nullopt, 2, 2, std::vector<int>{0}}},
      {"zunionstore", {std::nullopt, 3, kNoBound, std::vector<int>{0, 2, 3}}},
  };
}

}  // namespace

// Defined after flagsReset and before digestCommands, so within this file the flag word is set
// first, then the replacer and then the table are built. lowerPairs runs once here, and its vector
// is dropped after the constructor has copy-assigned each text into its slot.
const ByteReplacer lowerCaser(lowerPairs());
// Built after lowerCaser because of definition order. As a const global, it is only read once
// start-up is over.
const redisCmdMapType digestCommands = buildCommands();

}  // namespace zr::core::digest::redis
