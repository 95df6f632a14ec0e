// Members of the two landmark mapping archives. Unlike the head-model
// reader these accept NumPy scalars (an empty shape reads as one element)
// and only the element codes f8, f4, i8 and i4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/npz.h"

namespace kx2 {
namespace mapping_npy {

struct Member {
    bool present = false;   // the archive holds the member
    bool readable = false;  // header and size checks passed
    char kind = 0;          // 'f' or 'i'
    int32_t item = 0;       // 4 or 8
    uint64_t count = 0;
    const uint8_t* data = nullptr;
};

Member find(Npz& archive, const std::string& name, bool npy_suffix_only);
// Integers: 64-bit values keep their low 32 bits. Floats are not read here.
std::vector<int32_t> ints(const Member& m);
// Floats of either width; integers are not read here.
std::vector<double> doubles(const Member& m);

}  // namespace mapping_npy
}  // namespace kx2
