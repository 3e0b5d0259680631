// The recorder of record.c compiled as C++: the installed headers work from both languages.
#include "record.c"
