// Boost.JSON's compiled part. The library is used header-only; this one unit
// compiles its sources (boost/json/src.hpp) once for the whole module.
#include <boost/json/src.hpp>
