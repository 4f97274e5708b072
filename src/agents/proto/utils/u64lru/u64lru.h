#pragma once
// The LRU set of 64-bit unsigned elements.
#include <cstdint>

#include "agents/proto/utils/lru.h"

namespace zr::agents::proto::utils::u64lru {

using ElemType = uint64_t;
using IdxType = utils::IdxType;
using Lru = utils::Lru<ElemType>;

inline Lru New(IdxType capacity) { return Lru(capacity); }

}  // namespace zr::agents::proto::utils::u64lru
