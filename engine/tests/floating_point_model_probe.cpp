// Compiled by the FloatingPointModel tests alone, with one compiler mode each: the engine's
// header must refuse every mode that would change its results.
#include "kavrelin.hpp"
