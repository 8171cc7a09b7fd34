// The C program compiled as C++.
#include "consumer.c"
