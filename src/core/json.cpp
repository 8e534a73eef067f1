// Boost.JSON is used header-only: its compiled part lives in this one unit.
#include <boost/json/src.hpp>
