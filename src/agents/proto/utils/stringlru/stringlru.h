#pragma once
// The LRU set of text elements.
#include <string>

#include "agents/proto/utils/lru.h"

namespace zr::agents::proto::utils::stringlru {

using ElemType = std::string;
using IdxType = utils::IdxType;
using Lru = utils::Lru<ElemType>;

inline Lru New(IdxType capacity) { return Lru(capacity); }

}  // namespace zr::agents::proto::utils::stringlru
