/* The plain C tests' one assertion: reports the failed condition and counts it. */
#ifndef KESTROVA_TESTS_C_CHECK_H
#define KESTROVA_TESTS_C_CHECK_H

#include <stdio.h>

static int failures = 0;
#define CHECK(c)                                                  \
    do {                                                          \
        if (!(c)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #c); \
            ++failures;                                           \
        }                                                         \
    } while (0)

#endif
