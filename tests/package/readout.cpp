// The read-out program of readout.c compiled as C++: the installed header works from both
// languages.
#include "readout.c"
