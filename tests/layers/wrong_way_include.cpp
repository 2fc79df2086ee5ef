// Compiled only by the layer test, once for each library below, which must refuse it: a layer
// may not include a header of a layer above it or beside it, nor a backend it does not own.
#include WRONG_WAY_HEADER
