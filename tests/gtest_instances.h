// GoogleTest's comparison helpers for the argument types the tests compare
// most (EXPECT_EQ/NE/LT/.. on integers, floats, strings and vectors, and
// EXPECT_FLOAT_EQ/DOUBLE_EQ). Each is a function template that formats the
// failure message through GoogleTest's printers: a few kilobytes of code that
// every test source instantiated and compiled again. Declared here as
// instantiated elsewhere, they are compiled once, in tests/gtest_instances.cpp
// (the library kx2_gtest_instances, which every program using the tests'
// precompiled header links). The checks are the same functions as before.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// X(T1, T2) for each pair of compared types.
#define KX2_GTEST_COMPARED_TYPES(X)                               \
    X(int, int)                                                   \
    X(long, int)                                                  \
    X(long, long)                                                 \
    X(unsigned int, unsigned int)                                 \
    X(unsigned long, unsigned int)                                \
    X(unsigned long, unsigned long)                               \
    X(unsigned char, int)                                         \
    X(unsigned short, int)                                        \
    X(double, int)                                                \
    X(float, float)                                               \
    X(double, double)                                             \
    X(bool, bool)                                                 \
    X(std::string, std::string)                                   \
    X(std::vector<unsigned char>, std::vector<unsigned char>)     \
    X(std::vector<int>, std::vector<int>)                         \
    X(std::vector<float>, std::vector<float>)                     \
    X(std::vector<double>, std::vector<double>)

// X(T) for each type printed into messages.
#define KX2_GTEST_PRINTED_TYPES(X) \
    X(const char*)                 \
    X(int)                         \
    X(unsigned long)               \
    X(std::string)                 \
    X(std::vector<unsigned char>)  \
    X(std::vector<int>)            \
    X(std::vector<float>)          \
    X(std::vector<double>)         \
    X(std::vector<std::string>)

// X(T) for each floating-point type of EXPECT_FLOAT_EQ / EXPECT_DOUBLE_EQ.
#define KX2_GTEST_FLOATING_TYPES(X) \
    X(float)                        \
    X(double)

#define KX2_GTEST_COMPARE_INSTANCES(KW, T1, T2)                                                              \
    KW ::testing::AssertionResult testing::internal::CmpHelperEQ<T1, T2>(const char*, const char*, T1 const&, \
                                                                          T2 const&);                         \
    KW ::testing::AssertionResult testing::internal::CmpHelperEQFailure<T1, T2>(const char*, const char*,     \
                                                                                 T1 const&, T2 const&);       \
    KW ::testing::AssertionResult testing::internal::CmpHelperOpFailure<T1, T2>(const char*, const char*,     \
                                                                                 T1 const&, T2 const&, const char*);
#define KX2_GTEST_PRINT_INSTANCE(KW, T) KW std::string testing::PrintToString<T>(T const&);
#define KX2_GTEST_FLOATING_INSTANCE(KW, T) \
    KW ::testing::AssertionResult testing::internal::CmpHelperFloatingPointEQ<T>(const char*, const char*, T, T);

#ifndef KX2_GTEST_INSTANCES_DEFINED_HERE
#define KX2_GTEST_EXTERN_COMPARE(T1, T2) KX2_GTEST_COMPARE_INSTANCES(extern template, T1, T2)
#define KX2_GTEST_EXTERN_PRINT(T) KX2_GTEST_PRINT_INSTANCE(extern template, T)
#define KX2_GTEST_EXTERN_FLOATING(T) KX2_GTEST_FLOATING_INSTANCE(extern template, T)
KX2_GTEST_COMPARED_TYPES(KX2_GTEST_EXTERN_COMPARE)
KX2_GTEST_PRINTED_TYPES(KX2_GTEST_EXTERN_PRINT)
KX2_GTEST_FLOATING_TYPES(KX2_GTEST_EXTERN_FLOATING)
#undef KX2_GTEST_EXTERN_COMPARE
#undef KX2_GTEST_EXTERN_PRINT
#undef KX2_GTEST_EXTERN_FLOATING
#endif
