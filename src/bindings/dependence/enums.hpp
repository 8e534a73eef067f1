// The dependence area's enumerations, made known to the binding kit. Every
// binding file that converts one of them includes this first.
#pragma once

#include "bindings/kit.hpp"
#include "quant/dependence/copula.hpp"
#include "quant/dependence/vine_copula.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::CopulaFamily)
ZV_KIT_ENUM(zv::VineType)
}  // namespace zv::kit
