#pragma once
// The fixed-capacity list of text elements.
#include <string>

#include "agents/proto/utils/dllist.h"

namespace zr::agents::proto::utils::stringdllist {

using ElemType = std::string;
using IdxType = utils::IdxType;
using List = utils::List<ElemType>;

inline List New(IdxType capacity) { return List(capacity); }

}  // namespace zr::agents::proto::utils::stringdllist
