// Registration of the archive importer's native level reader (collect/json_levels.cpp).
#pragma once

#include "bindings/kit.hpp"

namespace zv::bind {

void register_json_levels_private(kit::Registry& reg);

}  // namespace zv::bind
