// The simulation area's enumerations, made known to the binding kit. Every
// binding file that converts one of them includes this first.
#pragma once

#include "bindings/kit.hpp"
#include "quant/simulation/adversarial.hpp"
#include "quant/simulation/evolution.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::AdversaryType)
ZV_KIT_ENUM(zv::SelectionMethod)
ZV_KIT_ENUM(zv::MigrationTopology)
ZV_KIT_ENUM(zv::ObjectiveDirection)
}  // namespace zv::kit
