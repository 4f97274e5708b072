#pragma once
// The fixed-capacity list of 64-bit unsigned elements.
#include <cstdint>

#include "agents/proto/utils/dllist.h"

namespace zr::agents::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = utils::IdxType;
using List = utils::List<ElemType>;

inline List New(IdxType capacity) { return List(capacity); }

}  // namespace zr::agents::proto::utils::u64dllist
