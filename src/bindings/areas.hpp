// The binding areas built into this module. Module start calls every step
// that registration.def gives a built area, so a step that is missing or
// misspelt fails to link instead of leaving a class silently out. An area
// that is not built yet registers nothing. Adding an area: create its folder
// under src/bindings/, define its steps, and switch its line to ZV_CALL.
#pragma once

#define ZV_AREA_core(step) ZV_CALL(step)
#define ZV_AREA_feeds(step) ZV_CALL(step)
#define ZV_AREA_engine(step) ZV_CALL(step)
#define ZV_AREA_collect(step) ZV_CALL(step)
#define ZV_AREA_pricing(step) ZV_CALL(step)
#define ZV_AREA_execution(step) ZV_CALL(step)
#define ZV_AREA_portfolio(step) ZV_CALL(step)
#define ZV_AREA_dependence(step) ZV_CALL(step)
#define ZV_AREA_estimation(step) ZV_CALL(step)
#define ZV_AREA_statistics(step) ZV_CALL(step)
#define ZV_AREA_resampling(step) ZV_CALL(step)
#define ZV_AREA_simulation(step) ZV_CALL(step)
#define ZV_AREA_hive(step) ZV_CALL(step)
